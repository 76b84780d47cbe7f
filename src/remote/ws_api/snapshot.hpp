#pragma once
// The player's state as the Control API keeps it: the status publisher hands LiveFeed's view
// to the push on every status pass (about every 100 ms), and to_snapshot maps it to this
// record. A plain value: the Control API keeps copies.

#include <cstdint>
#include <optional>
#include <string>

namespace status {
struct PlayerView;
}

namespace ws_api {

struct Snapshot {
  std::optional<double> peak_l_db;        // dBFS of the largest left peak since the last one; none for 0
  std::optional<double> peak_r_db;        // the same for the right channel
  std::optional<double> lufs;             // momentary loudness; none at -70 or below, or not finite
  std::optional<double> lufs_integrated;  // none while the meter has none
  std::string file;                       // path or address of the current media, empty for none
  std::int64_t position_ms = 0;
  std::int64_t duration_ms = 0;           // 0 or less while unknown
  std::uint32_t volume = 0;               // percent 0..100
  bool playing = false;
  bool paused = false;
  bool muted = false;
  bool loop = false;
  bool fullscreen = false;

  bool operator==(const Snapshot&) const = default;
};

// The view with its linear peaks in dBFS and the loudness limits above.
Snapshot to_snapshot(const status::PlayerView& view);

}  // namespace ws_api
