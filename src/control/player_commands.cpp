#include "control/player_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "commands/main_loop.hpp"
#include "commands/shared.hpp"
#include "control/main_window.hpp"
#include "player/status.hpp"
#include "player/video_view.hpp"
#include "player/vlc.hpp"
#include "settings/player_prefs.hpp"

namespace player_commands {

using commands::arg;
using commands::Call;
using commands::Reply;

namespace {

// Runs `f` on the player under the player lock; answers null.
template <class F>
Reply with_player(Call& c, F&& f) {
  if (auto* player = c.app.player) {
    std::lock_guard lock(player->lock);
    f(*player);
  }
  return commands::ok();
}

template <class F>
Reply with_prefs(Call& c, F&& f) {
  if (c.app.prefs) f(*c.app.prefs);
  return commands::ok();
}

}  // namespace

Reply play_media(Call& c) {
  return with_player(c, [](vlc::VlcPlayer& p) { p.play(); });
}

Reply pause_media(Call& c) {
  return with_player(c, [](vlc::VlcPlayer& p) { p.pause_media(); });
}

Reply stop_media(Call& c) {
  return with_player(c, [](vlc::VlcPlayer& p) { p.stop(); });
}

Reply step_frame(Call& c) {
  return with_player(c, [](vlc::VlcPlayer& p) { p.step_frame(); });
}

Reply seek_media(Call& c) {
  auto t = arg<std::int64_t>(c, "timeMs");
  return with_player(c, [t](vlc::VlcPlayer& p) { p.seek_time(t); });
}

Reply seek_position(Call& c) {
  auto pos = static_cast<float>(arg<double>(c, "pos"));
  return with_player(c, [pos](vlc::VlcPlayer& p) { p.seek_position(pos); });
}

Reply set_playback_rate(Call& c) {
  auto rate = static_cast<float>(arg<double>(c, "rate"));
  return with_player(c, [rate](vlc::VlcPlayer& p) { p.set_rate(rate); });
}

Reply set_aspect_ratio(Call& c) {
  auto aspect = arg<std::string>(c, "aspect");
  return with_player(c, [&aspect](vlc::VlcPlayer& p) { p.set_aspect_ratio(aspect); });
}

Reply set_audio_track(Call& c) {
  auto id = arg<std::int32_t>(c, "id");
  return with_player(c, [id](vlc::VlcPlayer& p) { p.set_audio_track(id); });
}

Reply set_subtitle_track(Call& c) {
  auto id = arg<std::int32_t>(c, "id");
  return with_player(c, [id](vlc::VlcPlayer& p) { p.set_subtitle_track(id); });
}

Reply get_player_status(Call& c) {
  if (!c.app.player) return commands::ok(nullptr);
  auto payload = status::read_status(*c.app.player, status::queue_link(c.app.queue), c.app.prefs);
  return commands::ok(status::to_json(payload));
}

Reply set_volume(Call& c) {
  auto vol = arg<std::uint32_t>(c, "vol");
  return with_prefs(c, [vol](player_prefs::PlayerPrefs& p) { p.set_volume(std::min<std::uint32_t>(vol, 100)); });
}

Reply set_mute(Call& c) {
  auto mute = arg<bool>(c, "mute");
  return with_prefs(c, [mute](player_prefs::PlayerPrefs& p) { p.set_muted(mute); });
}

Reply set_loop(Call& c) {
  auto on = arg<bool>(c, "on");
  return with_prefs(c, [on](player_prefs::PlayerPrefs& p) { p.set_loop(on); });
}

Reply update_video_bounds(Call& c) {
  double scale = 1.0;
  if (c.app.window_host) scale = video_view::effective_scale(c.app.window_host->scale_factor(c.window));
  auto bounds = video_view::to_logical(arg<bool>(c, "visible"), arg<std::int32_t>(c, "x"), arg<std::int32_t>(c, "y"),
                                       arg<std::int32_t>(c, "w"), arg<std::int32_t>(c, "h"), scale);
  if (auto* loop = c.app.loop) {
    loop->post([loop, bounds] { video_view::update(bounds, loop->is_main_thread()); });
  }
  return commands::ok();
}

}  // namespace player_commands
