#include "streams/monitor/feed.hpp"

#include <algorithm>
#include <cmath>

#include "audio/audio_output.hpp"

namespace aoip::monitor {
namespace {

constexpr double kSettleFrom = 1.0;      // seconds after the start
constexpr double kSettleUntil = 3.0;
constexpr double kAverageSeconds = 3.0;  // the fill's averaging time: device requests make it a saw
constexpr double kSamplesPerMs = 2.0 * kProgrammeRate / 1000.0;

// Fades whole frames of interleaved stereo in (gain rising) or out (falling).
void fade(std::span<float> samples, bool in) {
  const std::size_t frames = std::min(samples.size() / 2, kFadeFrames);
  if (frames == 0) return;
  const std::size_t first = in ? 0 : samples.size() / 2 - frames;
  for (std::size_t k = 0; k < frames; ++k) {
    const float g = static_cast<float>(k + 1) / static_cast<float>(frames + 1);
    const float gain = in ? g : 1.0f - g;
    samples[2 * (first + k)] *= gain;
    samples[2 * (first + k) + 1] *= gain;
  }
}

}  // namespace

Feed::Feed(const FrameLayout& layout, std::uint32_t rate, audio_output::AudioOutputEngine& engine)
    : layout_(layout), rate_(rate == 0 ? kProgrammeRate : rate), engine_(engine), resampler_(rate, kTrimKeep / 2) {
  // The smallest frame is one 16-bit sample, so a datagram holds at most this many frames;
  // the resampler makes at most what the trim keeps.
  frames_.reserve(kDatagramBytes / 2);
  silence_.assign(kDatagramBytes / 2, StereoFrame{});
  output_.reserve(std::max(kTrimKeep, kDatagramBytes));
  zeros_.assign(kMaxCushion, 0.0f);
}

void Feed::push_silence(std::size_t samples) {
  samples = std::min(samples - samples % 2, zeros_.size());
  if (samples > 0) engine_.push_samples(std::span<const float>(zeros_.data(), samples));
}

void Feed::prime() {
  engine_.clear_buffer();
  const auto queue = engine_.device_queue();
  std::size_t device = kAssumedDeviceQueue;
  if (queue.count() > 0)
    device = static_cast<std::size_t>(std::llround(static_cast<double>(queue.count()) * kSamplesPerMs / 1e6));
  cushion_ = std::clamp(device + kCushionMargin, kPrerollSamples, kMaxCushion);
  cushion_ -= cushion_ % 2;
  // A deep device queue makes a deep cushion, which the ring holds until the device starts.
  trim_high_ = std::max(kTrimHigh, cushion_ + kTrimKeep);
  push_silence(cushion_);
  primed_ = true;
  stall_seen_ = engine_.stalled();
  average_fill_ = 0.0;
  settled_fill_ = 0.0;
  settle_sum_ = 0.0;
  settle_time_ = 0.0;
  frames_since_start_ = 0;
  skip_ = 0;
  fade_in_ = false;
}

void Feed::steer(std::size_t fill, std::size_t frames_in) {
  if (frames_in == 0) return;
  const double dt = static_cast<double>(frames_in) / rate_;
  frames_since_start_ += frames_in;
  const double elapsed = static_cast<double>(frames_since_start_) / rate_;
  // The start settles first (the device takes its queue at once); the plain mean of the fill
  // over the next two seconds is the fill to keep.
  if (elapsed < kSettleFrom) return;
  if (elapsed < kSettleUntil) {
    settle_sum_ += static_cast<double>(fill) * dt;
    settle_time_ += dt;
    return;
  }
  if (settled_fill_ == 0.0) {
    settled_fill_ = std::max(settle_time_ > 0.0 ? settle_sum_ / settle_time_ : static_cast<double>(fill), 2.0);
    average_fill_ = settled_fill_;
  }
  average_fill_ += (static_cast<double>(fill) - average_fill_) * std::min(1.0, dt / kAverageSeconds);
  const double error_ms = (average_fill_ - settled_fill_) / kSamplesPerMs;
  double ppm = 0.0;
  if (std::fabs(error_ms) > kDeadbandMs)
    ppm = std::clamp(kAdjustPpmPerMs * (error_ms - std::copysign(kDeadbandMs, error_ms)), -kMaxAdjustPpm, kMaxAdjustPpm);
  if (ppm != adjust_ppm_) {
    adjust_ppm_ = ppm;
    resampler_.set_ratio(1.0 + ppm * 1e-6);
  }
}

void Feed::queue_output() {
  if (output_.empty()) return;
  std::span<float> out(output_);
  // Skipping ends once the ring is down to the fill to keep, or after twice the excess (a
  // ring that nobody drains).
  if (skip_ > 0 && engine_.buffered() <= trim_target_) skip_ = 0;
  if (skip_ > 0) {
    const std::size_t n = std::min(skip_, out.size());
    skip_ -= n;
    out = out.subspan(n);
    if (out.empty()) return;
  }
  if (fade_in_) {
    fade(out, true);
    fade_in_ = false;
  }
  const std::size_t fill = engine_.buffered();
  if (fill + out.size() > trim_high_) {
    // The last resort: fade out here, skip what is above the settled fill, fade back in.
    const std::size_t target = settled_fill_ > 0.0 ? static_cast<std::size_t>(settled_fill_) : kTrimKeep;
    ++trims_;
    fade_in_ = true;
    trim_target_ = target;
    if (fill > trim_high_) {
      // Still above the mark after a trim (a ring nobody drains): skip on.
      skip_ = 2 * (fill - std::min(fill, target));
      return;
    }
    fade(out, false);
    skip_ = 2 * (fill + out.size() > target ? fill + out.size() - target : 0);
  }
  engine_.push_samples_live(out, kRingBound, kTrimKeep);
}

void Feed::on_datagram(std::span<const std::uint8_t> datagram, bool paused) {
  if (paused) {
    if (!cleared_) {
      engine_.clear_buffer();
      cleared_ = true;
    }
    primed_ = false;
    next_seq_.reset();
    return;
  }
  cleared_ = false;
  auto offset = payload_offset(datagram);
  if (!offset) return;
  extract_pair(datagram.subspan(*offset), layout_, frames_);
  // A forward jump of the sequence number with the time stamp ahead by as much: the
  // datagrams between were lost on the way, and their frames are missing.
  std::size_t lost = 0;
  if ((datagram[0] & 0xC0) == 0x80) {
    const auto seq = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
    const auto stamp = (std::uint32_t{datagram[4]} << 24) | (std::uint32_t{datagram[5]} << 16) |
                       (std::uint32_t{datagram[6]} << 8) | std::uint32_t{datagram[7]};
    const auto gap = next_seq_ ? static_cast<std::uint16_t>(seq - *next_seq_) : std::uint16_t{0};
    if (gap >= 1 && gap <= kMaxLostPackets) {
      const std::uint32_t missing = stamp - next_stamp_;
      if (missing > 0 && missing <= rate_ / 5) lost = missing;  // at most 200 ms
    }
    next_stamp_ = stamp + static_cast<std::uint32_t>(frames_.size());
    // A late datagram (a little behind) is played where it comes and leaves the count as it
    // is; anything else (a new sender's numbering) starts it afresh.
    const bool late = next_seq_ && static_cast<std::uint16_t>(*next_seq_ - seq) <= kMaxLostPackets && gap != 0;
    if (!late) next_seq_ = static_cast<std::uint16_t>(seq + 1);
  }
  if (!primed_) {
    prime();
  } else if (frames_since_start_ > 0 && engine_.buffered() == 0) {
    // The device took everything: rebuild the margin, or every request from now on finds
    // the ring short.
    push_silence(kCushionMargin);
    ++refills_;
  }
  if (lost > 0) {
    // The lost datagrams cost their own length, in silence, where they belonged.
    for (std::size_t left = lost; left > 0;) {
      const std::size_t n = std::min(left, silence_.size());
      output_.clear();
      resampler_.process(std::span<const StereoFrame>(silence_.data(), n), output_);
      queue_output();
      left -= n;
    }
    ++concealed_;
  }
  output_.clear();
  resampler_.process(frames_, output_);
  // The device stood still (the sound server ran dry): everything queued is heard that much
  // later. The excess goes as a trim does, where the sound already broke, so the fill stays
  // the one the clocks are steered to.
  const auto stalled = engine_.stalled();
  if (stalled > stall_seen_ && skip_ == 0) {
    const auto late = static_cast<std::size_t>((stalled - stall_seen_).count() * 2 *
                                               static_cast<std::int64_t>(kProgrammeRate) / 1'000'000'000);
    const std::size_t fill = engine_.buffered();
    if (late >= 96 && fill > late) {
      stall_seen_ = stalled;
      trim_target_ = fill - late;
      fade(output_, false);
      skip_ = 2 * late - (2 * late) % 2;
      engine_.push_samples_live(output_, kRingBound, kTrimKeep);
      fade_in_ = true;
      return;
    }
  }
  steer(engine_.buffered(), frames_.size());
  queue_output();
}

}  // namespace aoip::monitor
