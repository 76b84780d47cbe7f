/*
 * Turns the page's player commands into calls on AppControl, plus two handlers that go elsewhere:
 * the status is read through the status module, and the video bounds go to video_view. Handlers
 * with arguments decode them first and pass them to a short lambda, which act runs on a fresh
 * AppControl. The player lock is taken inside AppControl, so the handlers that go through act must
 * not take it themselves.
 */
#include "control/player_commands.hpp"

#include <cstdint>
#include <string>

#include "commands/main_loop.hpp"
#include "commands/shared.hpp"
#include "control/app_control.hpp"
#include "control/main_window.hpp"
#include "player/status.hpp"
#include "player/video_view.hpp"

namespace player_commands {

using commands::arg;
using commands::Call;
using commands::Reply;

namespace {

// The player operations have their one implementation in AppControl; a handler decodes its
// arguments, calls one operation and answers null.
template <class F>
Reply act(Call& c, F&& f) {
  // Cheap to make for each call, since it holds just a reference to the app. The answer is null
  // even when the operation found no player and did nothing.
  control::AppControl control(c.app);
  f(control);
  return commands::ok();
}

}  // namespace

Reply play_media(Call& c) {
  return act(c, [](control::AppControl& a) { a.play(); });
}

Reply pause_media(Call& c) {
  return act(c, [](control::AppControl& a) { a.pause(); });
}

Reply stop_media(Call& c) {
  return act(c, [](control::AppControl& a) { a.stop(); });
}

Reply step_frame(Call& c) {
  return act(c, [](control::AppControl& a) { a.step_frame(); });
}

Reply seek_media(Call& c) {
  // A signed 64-bit time; a negative one passes through here, and the seek treats it as 0.
  auto t = arg<std::int64_t>(c, "timeMs");
  return act(c, [t](control::AppControl& a) { a.seek_time(t); });
}

Reply seek_position(Call& c) {
  // Read as a double and narrowed, because the operation takes a float.
  auto pos = static_cast<float>(arg<double>(c, "pos"));
  return act(c, [pos](control::AppControl& a) { a.seek_position(pos); });
}

Reply set_playback_rate(Call& c) {
  auto rate = static_cast<float>(arg<double>(c, "rate"));
  return act(c, [rate](control::AppControl& a) { a.set_rate(rate); });
}

Reply set_aspect_ratio(Call& c) {
  auto aspect = arg<std::string>(c, "aspect");
  // Capturing by reference is enough: act runs the lambda before it returns, while the string
  // still exists.
  return act(c, [&aspect](control::AppControl& a) { a.set_aspect_ratio(aspect); });
}

Reply set_audio_track(Call& c) {
  auto id = arg<std::int32_t>(c, "id");
  return act(c, [id](control::AppControl& a) { a.set_audio_track(id); });
}

Reply set_subtitle_track(Call& c) {
  auto id = arg<std::int32_t>(c, "id");
  return act(c, [id](control::AppControl& a) { a.set_subtitle_track(id); });
}

Reply get_player_status(Call& c) {
  if (!c.app.player) return commands::ok(nullptr);
  auto payload = status::read_status(*c.app.player, status::queue_link(c.app.queue), c.app.prefs);
  return commands::ok(status::to_json(payload));
}

Reply set_volume(Call& c) {
  // Unsigned, and capped further down: 150 is stored as 100.
  auto vol = arg<std::uint32_t>(c, "vol");
  return act(c, [vol](control::AppControl& a) { a.set_volume(vol); });
}

Reply set_mute(Call& c) {
  auto mute = arg<bool>(c, "mute");
  return act(c, [mute](control::AppControl& a) { a.set_mute(mute); });
}

Reply set_loop(Call& c) {
  auto on = arg<bool>(c, "on");
  return act(c, [on](control::AppControl& a) { a.set_loop(on); });
}

Reply update_video_bounds(Call& c) {
  // Stays 1.0 without window services, so the coordinates then count as logical already. At a
  // scale of 2, a width of 800 becomes 400.
  double scale = 1.0;
  if (c.app.window_host) scale = video_view::effective_scale(c.app.window_host->scale_factor(c.window));
  auto bounds = video_view::to_logical(arg<bool>(c, "visible"), arg<std::int32_t>(c, "x"), arg<std::int32_t>(c, "y"),
                                       arg<std::int32_t>(c, "w"), arg<std::int32_t>(c, "h"), scale);
  if (auto* loop = c.app.loop) {
    // Captures the finished bounds by value and not the call, as the task can run after this
    // handler has returned.
    loop->post([loop, bounds] { video_view::update(bounds, loop->is_main_thread()); });
  }
  return commands::ok();
}

}  // namespace player_commands
