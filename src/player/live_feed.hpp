#pragma once
// LiveFeed: the player's state and meters as the status publisher last saw them, for the
// readers that must not lock the player (the OSC feedback tick, the Control API's push).
// The publisher is its only writer. Each reader keeps its own peak hold: the publisher raises
// every hold on every meter pass, and a reader's take zeroes only its own, so one reader's
// pace never takes peaks from another. No LibVLC here: the remote services include this.
//
// Locks: the meter half and the status half each have a mutex of their own, held for one
// copy, never both at once, and no other lock is taken while one is held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace status {

// The meter values of the last meter pass, with the peaks of one reader's hold.
struct MeterLevels {
  std::optional<float> lufs_integrated;  // none while the meter has none
  float peak_l = 0.0f;                   // linear 0..1, the largest since the reader's last take
  float peak_r = 0.0f;
  double lufs = -std::numeric_limits<double>::infinity();  // momentary loudness
  friend bool operator==(const MeterLevels&, const MeterLevels&) = default;
};

// The player as the last status pass saw it (about every 100 ms), and the meters.
struct PlayerView {
  std::string file;               // path or address of the current media, empty for none
  std::int64_t position_ms = 0;
  std::int64_t duration_ms = 0;   // 0 without a known length and for a network stream
  std::uint32_t volume = 0;       // percent 0..100
  bool playing = false;
  bool paused = false;
  bool muted = false;
  bool loop = false;
  bool fullscreen = false;
  MeterLevels meters;
  friend bool operator==(const PlayerView&, const PlayerView&) = default;
};

// The readers, each with its own peak hold.
enum class Reader : std::size_t { osc, control_api };
inline constexpr std::size_t kReaders = 2;

struct LiveFeed {
 public:
  // The publisher's meter pass: the loudness values replace the last ones; each reader's
  // held peaks become the larger of themselves and these (a value that is not a number
  // leaves a held one unchanged).
  void put_meters(float peak_l, float peak_r, double lufs, std::optional<float> lufs_integrated);
  // The publisher's status pass; the view's meters are not used.
  void put_status(const PlayerView& view);

  // The status half with the meters at their defaults. Without `with_file` the file stays
  // empty and nothing is allocated.
  PlayerView status(bool with_file = true) const;
  // The meters with `reader`'s held peaks, which are zeroed in the same locked step.
  MeterLevels take_meters(Reader reader);
  // The status half, then `reader`'s meters (each under its own lock).
  PlayerView take(Reader reader);

 private:
  struct Hold {
    float l = 0.0f;
    float r = 0.0f;
  };
  mutable std::mutex meters_mutex_;
  MeterLevels meters_;  // its peaks unused: the holds carry them
  std::array<Hold, kReaders> holds_{};
  mutable std::mutex status_mutex_;
  PlayerView status_;
};

}  // namespace status
