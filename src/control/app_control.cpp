#include "control/app_control.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "base/text.hpp"
#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "commands/shared.hpp"
#include "control/main_window.hpp"
#include "media/queue.hpp"
#include "player/live_feed.hpp"
#include "player/vlc.hpp"
#include "settings/player_prefs.hpp"

namespace control {

namespace {

// The one way to the player: nothing without one, otherwise `f` under the player lock.
template <class F>
void with_player(app::App& app, F&& f) {
  if (auto* p = app.player) {
    std::lock_guard lock(p->lock);
    f(*p);
  }
}

}  // namespace

void AppControl::play() {
  with_player(app_, [](vlc::VlcPlayer& p) { p.play(); });
}

void AppControl::pause() {
  with_player(app_, [](vlc::VlcPlayer& p) { p.pause_media(); });
}

void AppControl::stop() {
  with_player(app_, [](vlc::VlcPlayer& p) { p.stop(); });
}

// Every seek ends in the player's seek: it restarts a finished file first and then sets the
// target (for seek_ms computed before a stopped file is loaded again, so 0 then) once a
// media player exists, emptying the ring.
void AppControl::seek_ms(std::int64_t position_ms) {
  with_player(app_, [position_ms](vlc::VlcPlayer& p) {
    // A network stream has no media player: its length counts as 0 and nothing seeks.
    std::int64_t length = p.length_ms();
    p.seek_time(position_ms < 0 ? 0 : std::min(position_ms, length));
  });
}

void AppControl::skip_ms(std::int64_t delta_ms) {
  with_player(app_, [delta_ms](vlc::VlcPlayer& p) {
    std::int64_t length = p.length_ms();
    std::int64_t position = p.time_ms();
    std::int64_t target =
        position > INT64_MAX - std::max<std::int64_t>(delta_ms, 0) ? INT64_MAX : position + delta_ms;
    p.seek_time(target < 0 ? 0 : std::min(target, length));
  });
}

void AppControl::seek_time(std::int64_t time_ms) {
  with_player(app_, [time_ms](vlc::VlcPlayer& p) { p.seek_time(time_ms); });
}

void AppControl::seek_position(float position) {
  with_player(app_, [position](vlc::VlcPlayer& p) { p.seek_position(position); });
}

void AppControl::step_frame() {
  with_player(app_, [](vlc::VlcPlayer& p) { p.step_frame(); });
}

void AppControl::set_rate(float rate) {
  with_player(app_, [rate](vlc::VlcPlayer& p) { p.set_rate(rate); });
}

void AppControl::set_aspect_ratio(std::string_view aspect) {
  with_player(app_, [aspect](vlc::VlcPlayer& p) { p.set_aspect_ratio(aspect); });
}

void AppControl::set_audio_track(std::int32_t id) {
  with_player(app_, [id](vlc::VlcPlayer& p) { p.set_audio_track(id); });
}

void AppControl::set_subtitle_track(std::int32_t id) {
  with_player(app_, [id](vlc::VlcPlayer& p) { p.set_subtitle_track(id); });
}

std::expected<void, std::optional<nlohmann::ordered_json>> AppControl::play_stream(
    std::shared_ptr<const vlc::StreamTarget> target) {
  // The queue's lock is released before the player's is taken.
  if (app_.queue) app_.queue->clear();
  if (!app_.player) return std::unexpected(std::nullopt);
  std::lock_guard lock(app_.player->lock);
  auto started = app_.player->play_stream(std::move(target));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

void AppControl::set_volume(std::uint32_t percent) {
  if (app_.prefs) app_.prefs->set_volume(std::min<std::uint32_t>(percent, 100));
}

void AppControl::set_mute(bool muted) {
  if (app_.prefs) app_.prefs->set_muted(muted);
}

void AppControl::set_loop(bool on) {
  if (app_.prefs) app_.prefs->set_loop(on);
}

void AppControl::set_fullscreen(bool on) {
  auto* loop = app_.loop;
  if (!loop) return;
  auto& app = app_;
  loop->post([&app, on] {
    auto* host = app.window_host;
    void* window = host ? host->main_window() : nullptr;
    if (!window) return;
    host->set_fullscreen(window, on, [&app, window](std::expected<void, std::string> switched) {
      // A refused request changes nothing and is not reported.
      if (!switched) return;
      // What the window is, not what was asked: a window manager that has not confirmed
      // within the wait leaves the window as it was, and the next toggle starts from that.
      auto state = app.window_host->is_fullscreen(window);
      if (!state) return;
      if (app.fullscreen) app.fullscreen->value.store(*state);
      if (app.events) app.events->emit(events::kFullscreen, *state);
    });
  });
}

void AppControl::reset_meters() {
  if (app_.meter_hub) app_.meter_hub->reset_all();
  if (app_.events) app_.events->emit(events::kLevelsReset, nullptr);
}

std::expected<std::string, std::string> check_load_path(std::string_view path) {
  std::string trimmed(text::trim(path));
  if (trimmed.empty()) return std::unexpected(std::string("no file given"));
  if (trimmed.find("://") == std::string::npos) {
    std::filesystem::path p(trimmed);
    if (!p.is_absolute()) return std::unexpected(fmt::format("not an absolute path: {}", trimmed));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::unexpected(fmt::format("no such file: {}", trimmed));
  }
  return trimmed;
}

std::expected<void, std::string> AppControl::load_file(std::string_view path, bool autoplay) {
  auto checked = check_load_path(path);
  if (!checked) return std::unexpected(checked.error());
  if (!app_.events) return std::unexpected(std::string("the event channel is not available"));
  nlohmann::ordered_json payload;
  payload["path"] = *checked;
  payload["autoplay"] = autoplay;
  app_.events->emit(events::kLoad, payload);
  return {};
}

osc::PlayerView AppControl::view() {
  osc::PlayerView v;
  if (auto* feed = app_.live_feed) v = feed->status(false);
  if (auto* engine = app_.engine) {
    v.volume = engine->volume.load();
    v.muted = engine->muted.load();
  }
  if (app_.prefs) v.loop = app_.prefs->looping();
  if (app_.fullscreen) v.fullscreen = app_.fullscreen->value.load();
  return v;
}

osc::MeterView AppControl::take_meters() {
  if (!app_.live_feed) return {};
  auto m = app_.live_feed->take_meters(status::Reader::osc);
  return {m.lufs_integrated, m.peak_l, m.peak_r, static_cast<float>(m.lufs)};
}

}  // namespace control
