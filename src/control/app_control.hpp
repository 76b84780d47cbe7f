#pragma once
// AppControl: the one implementation of osc::PlayerControl over the process's shared
// objects (the player behind its lock, the preferences, the output engine, the meter hub,
// LiveFeed, FullscreenFlag, the event channel and the window services). It keeps no state of
// its own; every value it answers is read from those objects at the time of the call.
//
// Locks: a transport operation holds the player lock for its whole duration; view and
// take_meters take one LiveFeed lock each and never the player lock; AppControl never holds
// the player lock and a LiveFeed lock together. Window operations are posted to the main
// thread.

#include "control/player_control.hpp"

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

 private:
  app::App& app_;
};

// The checks of load_file without the event: the trimmed path, or the error text.
std::expected<std::string, std::string> check_load_path(std::string_view path);

}  // namespace control
