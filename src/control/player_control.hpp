#pragma once
// The player-control interface: the one table of operations through which both remote
// services (OSC and the Control API) act on the player. It never exposes the player, the
// preferences or the window themselves. AppControl (control/app_control.hpp) is its one
// implementation; tests add their own.
//
// Threads: any thread may call any operation at any time, concurrently with the page's own
// commands. The transport operations take the player lock for their whole duration (so they
// may wait while a load runs); view and take_meters take only one LiveFeed lock each and
// allocate nothing, so they stay cheap for the 50 ms feedback tick. The caller holds none of
// its own locks while it calls in.
//
// The view is LiveFeed's own record (player/live_feed.hpp); the meters are OSC's record, which
// the implementation maps LiveFeed's meters to.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "player/live_feed.hpp"

namespace osc {

// The meters as the OSC service reads them. The peaks are held at their maximum until
// take_meters takes them.
struct MeterView {
  std::optional<float> lufs_integrated;
  float peak_l = 0.0f;
  float peak_r = 0.0f;
  float lufs = -std::numeric_limits<float>::infinity();
};

// The player state as last published (position and flags at most ~100 ms old), with the
// volume, mute, loop and full-screen flags as they are now; without the file's name and
// the meters (take_meters has those).
using PlayerView = status::PlayerView;

class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  virtual void play() = 0;
  // A toggle: a network stream's session pauses or resumes, a file toggles LibVLC's pause.
  virtual void pause() = 0;
  virtual void stop() = 0;
  // Clamped to 0..length; restarts a finished file first.
  virtual void seek_ms(std::int64_t position_ms) = 0;
  // Relative to the current position (negative: back), clamped like seek_ms.
  virtual void skip_ms(std::int64_t delta_ms) = 0;
  virtual void step_frame() = 0;
  // Stored as min(percent, 100) and saved shortly after, like the page's own slider.
  virtual void set_volume(std::uint32_t percent) = 0;
  virtual void set_mute(bool muted) = 0;
  virtual void set_loop(bool on) = 0;
  // Asks the main window; returns once the request was handed to the main thread.
  virtual void set_fullscreen(bool on) = 0;
  virtual void reset_meters() = 0;
  // Checks the path and asks the page to load it ("player://load"); the only operation with
  // an error: "no file given", "not an absolute path: {}", "no such file: {}" or the event
  // channel's error.
  virtual std::expected<void, std::string> load_file(std::string_view path, bool autoplay) = 0;
  virtual PlayerView view() = 0;
  // The meter view since the previous take: the peaks are zeroed in the same locked step.
  virtual MeterView take_meters() = 0;
};

}  // namespace osc
