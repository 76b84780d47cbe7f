#pragma once
// The player's state as the status publisher hands it to the Control API on every status
// pass (about every 100 ms). A plain value: the publisher builds one, the Control API keeps
// copies.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace ws_api
