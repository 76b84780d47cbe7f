#pragma once
// The receive thread's handling of one accepted datagram: drop it while paused (emptying
// the ring once per pause), find its payload, pick and convert the played pair, queue the
// 60 ms pre-roll on a fresh start or after a pause, then hand the audio to the engine with
// the live trim (above 250 ms queued only the newest 100 ms remain), so drift between the
// sender's clock and the device's is absorbed by occasional jumps, never by growing delay.
//
// Owned by one receive thread. Every buffer is sized at construction for the largest
// datagram and the largest output the trim can keep, so handling a datagram allocates
// nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "streams/monitor/rtp.hpp"

namespace audio_output {
class AudioOutputEngine;
}

namespace aoip::monitor {

// The largest datagram handled: every UDP datagram over IPv4 (65 507 bytes of payload) fits.
inline constexpr std::size_t kDatagramBytes = 65536;
inline constexpr std::size_t kPrerollSamples = 5760;  // 60 ms of stereo at 48 kHz
inline constexpr std::size_t kTrimHigh = 24000;       // 250 ms of stereo at 48 kHz
inline constexpr std::size_t kTrimKeep = 9600;        // 100 ms

class Feed {
 public:
  Feed(const FrameLayout& layout, std::uint32_t rate, audio_output::AudioOutputEngine& engine);
  void on_datagram(std::span<const std::uint8_t> datagram, bool paused);

  bool primed() const { return primed_; }
  const Resampler& resampler() const { return resampler_; }

 private:
  FrameLayout layout_;
  audio_output::AudioOutputEngine& engine_;
  Resampler resampler_;
  std::vector<StereoFrame> frames_;
  std::vector<float> output_;
  bool primed_ = false;
  bool cleared_ = false;
};

}  // namespace aoip::monitor
