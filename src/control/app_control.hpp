#pragma once
// AppControl: the one implementation of every player operation, shared by the page's
// commands, OSC, the Control API and play_stream, over the process's shared objects (the
// player behind its lock, the play queue, the preferences, the output engine, the meter hub,
// LiveFeed, FullscreenFlag, the event channel and the window services). It keeps no state of
// its own (any number may be made over the same `app`); every value it answers is read from
// those objects at the time of the call. It is osc::PlayerControl for the remote services;
// the operations after those of the interface are the page's own.
//
// Locks: a player operation holds the player lock for its whole duration and does nothing
// without a player; view and take_meters take one LiveFeed lock each and never the player
// lock; AppControl never holds the player lock and a LiveFeed lock together. Window
// operations are posted to the main thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/player_control.hpp"
#include "player/stream_session.hpp"

namespace app {
struct App;
}

namespace control {

class AppControl final : public osc::PlayerControl {
 public:
  // `app` lives for the whole run; objects it lacks make their operations do nothing.
  explicit AppControl(app::App& app) : app_(app) {}

  void play() override;
  void pause() override;
  void stop() override;
  void seek_ms(std::int64_t position_ms) override;
  void skip_ms(std::int64_t delta_ms) override;
  void step_frame() override;
  void set_volume(std::uint32_t percent) override;
  void set_mute(bool muted) override;
  void set_loop(bool on) override;
  void set_fullscreen(bool on) override;
  void reset_meters() override;
  std::expected<void, std::string> load_file(std::string_view path, bool autoplay) override;
  osc::PlayerView view() override;
  osc::MeterView take_meters() override;

  // The page's seek: to `time_ms` (a negative time is 0) without limiting it to the length,
  // which the page knows and limits itself; restarts a finished file first.
  void seek_time(std::int64_t time_ms);
  // To a fraction of the length, limited to 0..1; restarts a finished file first.
  void seek_position(float position);
  // Limited to 0.25..4.
  void set_rate(float rate);
  void set_aspect_ratio(std::string_view aspect);
  void set_audio_track(std::int32_t id);
  void set_subtitle_track(std::int32_t id);
  // Ends the play queue, then starts the network stream in the player in place of whatever
  // played. Error: the stream error's JSON from the target, or none when there is no player.
  std::expected<void, std::optional<nlohmann::ordered_json>> play_stream(
      std::shared_ptr<const vlc::StreamTarget> target);

 private:
  app::App& app_;
};

// The checks of load_file without the event: the trimmed path, or the error text.
std::expected<std::string, std::string> check_load_path(std::string_view path);

}  // namespace control
