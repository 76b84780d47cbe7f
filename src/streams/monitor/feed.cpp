#include "streams/monitor/feed.hpp"

#include <algorithm>
#include <array>

#include "audio/audio_output.hpp"

namespace aoip::monitor {
namespace {

constexpr std::array<float, kPrerollSamples> kPreroll{};

}  // namespace

Feed::Feed(const FrameLayout& layout, std::uint32_t rate, audio_output::AudioOutputEngine& engine)
    : layout_(layout), engine_(engine), resampler_(rate, kTrimKeep / 2) {
  // The smallest frame is one 16-bit sample, so a datagram holds at most this many frames;
  // the resampler makes at most what the trim keeps.
  frames_.reserve(kDatagramBytes / 2);
  output_.reserve(std::max(kTrimKeep, kDatagramBytes));
}

void Feed::on_datagram(std::span<const std::uint8_t> datagram, bool paused) {
  if (paused) {
    if (!cleared_) {
      engine_.clear_buffer();
      cleared_ = true;
    }
    primed_ = false;
    return;
  }
  cleared_ = false;
  auto offset = payload_offset(datagram);
  if (!offset) return;
  extract_pair(datagram.subspan(*offset), layout_, frames_);
  output_.clear();
  resampler_.process(frames_, output_);
  if (!primed_) {
    engine_.clear_buffer();
    engine_.push_samples(kPreroll);
    primed_ = true;
  }
  if (!output_.empty()) engine_.push_samples_live(output_, kTrimHigh, kTrimKeep);
}

}  // namespace aoip::monitor
