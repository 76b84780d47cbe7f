#pragma once
// The receive thread's handling of one accepted datagram: drop it while paused (emptying
// the ring once per pause), find its payload, pick and convert the played pair, queue a
// start cushion of silence on a fresh start or after a pause, then hand the audio to the
// engine.
//
// Continuity. The cushion covers what the device takes from the ring at once when it starts
// (its queue, as the engine measured it) plus a margin for the network's and the threads'
// jitter, so the device's first requests never find the ring short; when the ring runs dry
// all the same, the margin is rebuilt. The sender's clock and the device's are reconciled
// gently: the ring's fill, averaged over a few seconds, steers the resampler's ratio by at
// most kMaxAdjustPpm (nothing within kDeadbandMs of the fill the stream settled at, so two
// devices on one clock stay bit-exact; past that kAdjustPpmPerMs), so the
// ring neither drains nor grows. A datagram lost on the way (a forward jump of the RTP
// sequence number of at most kMaxLostPackets, with the time stamp ahead by the missing
// frames, at most 200 ms) is replaced by silence of its length. The live
// trim is the last resort for a ring that still passes kTrimHigh, or the cushion and 100 ms
// when that is more (a sender far off its rate,
// a burst after a stall): the sound fades out, the excess above the settled fill is skipped,
// and the sound fades back in, instead of a cut. When the sound server ran dry and stood
// still, as much as it stood still is skipped the same way at once, so the latency stays.
//
// Owned by one receive thread. Every buffer is sized at construction for the largest
// datagram and the largest output the trim can keep, so handling a datagram allocates
// nothing after the first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "streams/monitor/rtp.hpp"

namespace audio_output {
class AudioOutputEngine;
}

namespace aoip::monitor {

// The largest datagram handled: every UDP datagram over IPv4 (65 507 bytes of payload) fits.
inline constexpr std::size_t kDatagramBytes = 65536;
inline constexpr std::size_t kPrerollSamples = 5760;  // the least cushion: 60 ms of stereo at 48 kHz
inline constexpr std::size_t kTrimHigh = 24000;       // 250 ms of stereo at 48 kHz
inline constexpr std::size_t kTrimKeep = 9600;        // 100 ms
// What the cushion adds to the device's queue: the device asks for a part of it at a time,
// and datagrams and device requests come late by some milliseconds on a busy machine.
inline constexpr std::size_t kCushionMargin = 5760;   // 60 ms
// The device queue taken before the engine has measured one.
inline constexpr std::size_t kAssumedDeviceQueue = 9600;  // 100 ms
inline constexpr std::size_t kMaxCushion = 38400;     // 400 ms
inline constexpr std::size_t kRingBound = 48000;      // 500 ms: the engine cuts above this whatever the feed does
inline constexpr double kMaxAdjustPpm = 300.0;
inline constexpr double kAdjustPpmPerMs = 20.0;       // proportional gain on the fill's error
inline constexpr double kDeadbandMs = 20.0;    // the fill wanders this much with the device requests and the network
inline constexpr std::uint16_t kMaxLostPackets = 64;
inline constexpr std::size_t kFadeFrames = 96;        // 2 ms at 48 kHz, each side of a trim

class Feed {
 public:
  Feed(const FrameLayout& layout, std::uint32_t rate, audio_output::AudioOutputEngine& engine);
  void on_datagram(std::span<const std::uint8_t> datagram, bool paused);

  bool primed() const { return primed_; }
  const Resampler& resampler() const { return resampler_; }
  // The silence queued at the latest start, in samples.
  std::size_t cushion() const { return cushion_; }
  // The ring's fill above which the live trim fires.
  std::size_t trim_high() const { return trim_high_; }
  // Times the ring ran dry and the margin was rebuilt; live trims; gaps of lost datagrams filled.
  std::uint64_t refills() const { return refills_; }
  std::uint64_t trims() const { return trims_; }
  std::uint64_t concealed() const { return concealed_; }
  // The resampler's current adjustment, in ppm.
  double adjust_ppm() const { return adjust_ppm_; }

 private:
  void prime();
  // Queues output_ (trimming gently when the ring is too full).
  void queue_output();
  void steer(std::size_t fill, std::size_t frames_in);
  void push_silence(std::size_t samples);

  FrameLayout layout_;
  std::uint32_t rate_;
  audio_output::AudioOutputEngine& engine_;
  Resampler resampler_;
  std::vector<StereoFrame> frames_;
  std::vector<StereoFrame> silence_;  // one datagram's worth of silent frames
  std::vector<float> output_;
  std::vector<float> zeros_;          // the largest cushion
  bool primed_ = false;
  bool cleared_ = false;
  std::size_t cushion_ = 0;
  std::size_t trim_high_ = kTrimHigh;
  std::optional<std::uint16_t> next_seq_;
  std::uint32_t next_stamp_ = 0;
  // Steering: the fill averaged (samples), the fill the stream settled at, and how long
  // (input frames) since the start.
  double average_fill_ = 0.0;
  double settled_fill_ = 0.0;
  double settle_sum_ = 0.0, settle_time_ = 0.0;
  std::uint64_t frames_since_start_ = 0;
  double adjust_ppm_ = 0.0;
  std::chrono::nanoseconds stall_seen_{0};  // the engine's stand-still, as last seen
  std::size_t skip_ = 0;       // samples still to skip for a trim, at most
  std::size_t trim_target_ = 0;
  bool fade_in_ = false;       // the next queued output fades in
  std::uint64_t refills_ = 0, trims_ = 0, concealed_ = 0;
};

}  // namespace aoip::monitor
