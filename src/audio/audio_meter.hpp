#pragma once
// Broadcast level meters over the programme exactly as the output device consumes it:
// per-channel sample peaks, phase correlation, goniometer points, and BS.1770 loudness
// (momentary over 400 ms, gated integrated since the last reset).
//
// Threads: the device's render thread feeds (once per device buffer), the status publisher
// takes a snapshot every 33 ms, and commands, the player and remote control reset. All of
// them go through the hub's one mutex (the meter lock). The meter lock is innermost: no other
// lock is taken while it is held, and the render step takes it only after releasing the ring.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace audio_meter {

inline constexpr std::size_t kHistogramBins = 800;  // 0.1 LU bins from -70 LUFS
inline constexpr std::size_t kGonioPoints = 64;
inline constexpr double kSilentLufs = -120.0;

// One snapshot: the JSON of "levelmeter:levels".
struct MeterPayload {
  float l = 0.0f;                       // left sample peak of the interval, 0..1
  float r = 0.0f;                       // right sample peak of the interval, 0..1
  double corr = 0.0;                    // phase correlation of the interval, -1..1 (0 undefined)
  double lufs = kSilentLufs;            // momentary loudness; -120 without measurable signal
  std::optional<float> lufs_integrated; // gated integrated loudness; none while undefined
  std::vector<float> sl;                // goniometer left values, oldest first
  std::vector<float> sr;                // goniometer right values, paired with sl
};

// Keys in the order l, r, corr, lufs, lufsIntegrated, sl, sr, stalled (always null).
nlohmann::ordered_json to_json(const MeterPayload& payload);

// The measuring state for one sample rate. All storage is allocated by the constructor;
// feeding allocates nothing.
class MeterProcessor {
 public:
  explicit MeterProcessor(std::uint32_t fs);

  // n samples interleaved by frame; a trailing partial frame is ignored. The first sample of
  // a frame is left, the second right (the left again for one channel); further channels are
  // ignored.
  void process_interleaved(const float* samples, std::size_t n, std::size_t channels);

  // The values of the interval since the previous snapshot; starts a new interval (peaks and
  // correlation). Loudness state, rings and histogram are left alone.
  MeterPayload snapshot_and_reset_interval();

  // Starts a new measurement. The filter states and the goniometer phase run on, so the
  // K-weighting does not jump.
  void reset_all();

  std::uint32_t sample_rate() const { return fs_; }
  std::size_t window_frames() const { return window_; }
  std::size_t hop_frames() const { return hop_; }
  std::size_t gonio_decimation() const { return decimation_; }
  std::uint64_t block_count() const { return block_count_; }

  // One second-order section in transposed direct form II.
  struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1 = 0, s2 = 0;
  };
  // The two K-weighting sections (shelf, high pass) designed for `fs`.
  static std::array<Biquad, 2> k_weighting(std::uint32_t fs);

 private:
  void measure_block();
  double momentary_power() const;

  std::uint32_t fs_;
  std::size_t window_;      // W: momentary window in frames
  std::size_t hop_;         // H: block hop in frames
  std::size_t decimation_;  // D: goniometer decimation

  std::vector<double> ring_l_, ring_r_;  // K-weighted squares of the last W frames
  std::size_t ring_index_ = 0;
  std::size_t ring_fill_ = 0;
  std::size_t hop_counter_ = 0;

  std::array<std::uint32_t, kHistogramBins> histogram_{};
  double block_power_sum_ = 0.0;
  std::uint64_t block_count_ = 0;

  float peak_l_ = 0.0f, peak_r_ = 0.0f;
  double sum_lr_ = 0.0, sum_ll_ = 0.0, sum_rr_ = 0.0;
  std::uint64_t corr_frames_ = 0;

  // Goniometer points as a fixed ring of kGonioPoints, oldest at gonio_start_.
  std::array<float, kGonioPoints> gonio_l_{}, gonio_r_{};
  std::size_t gonio_start_ = 0, gonio_count_ = 0;
  std::size_t gonio_counter_ = 0;

  std::array<Biquad, 2> filter_l_, filter_r_;
};

// The shared meter state: one processor behind the meter lock. One hub per process, at the
// programme rate of 48 kHz.
class LevelmeterHub {
 public:
  explicit LevelmeterHub(std::uint32_t fs = 48000) : processor_(fs) {}

  // Render thread, after the ring lock has been released.
  void feed_samples(const float* samples, std::size_t n, std::size_t channels);
  // The same without waiting: false, and nothing measured, while another thread holds the
  // meter lock (the render step then keeps the frames for its next buffer).
  bool try_feed_samples(const float* samples, std::size_t n, std::size_t channels);
  // Status publisher, every 33 ms.
  MeterPayload snapshot_and_reset_interval();
  // Commands, player, queue, remote control.
  void reset_all();

 private:
  std::mutex mutex_;
  MeterProcessor processor_;
};

}  // namespace audio_meter
