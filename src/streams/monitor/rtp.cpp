/*
 * Turns RTP datagrams of big-endian PCM into 48 kHz stereo floats. payload_offset finds the audio,
 * extract_pair decodes two channels of each whole frame through sample_at, and Resampler::process
 * converts the frames, carrying its phase and last frame over to the next call. One Resampler
 * therefore serves one stream, fed in playing order.
 */
#include "streams/monitor/rtp.hpp"

#include <algorithm>
#include <cmath>

namespace aoip::monitor {

std::optional<std::size_t> payload_offset(std::span<const std::uint8_t> d) {
  if (d.empty() || (d[0] >> 6) != 2) return std::nullopt;
  std::size_t offset = kRtpHeader + 4 * static_cast<std::size_t>(d[0] & 0x0F);
  if (d[0] & 0x10) {
    if (d.size() < offset + 4) return std::nullopt;
    // The length field counts 32-bit words after the extension's own 4-byte header, so a value of
    // 2 adds 4 + 8 = 12 bytes.
    const std::size_t words = (static_cast<std::size_t>(d[offset + 2]) << 8) | d[offset + 3];
    offset += 4 + 4 * words;
  }
  if (offset >= d.size()) return std::nullopt;
  return offset;
}

float sample_at(const std::uint8_t* p, std::size_t bytes_per_sample) {
  switch (bytes_per_sample) {
    case 2: {
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
      return static_cast<float>(v) * 0x1p-15f;
    }
    case 3: {
      std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8);
      // The bytes sit at the top of the word so that the shift back copies the sign bit: FF FF FF
      // becomes 0xFFFFFF00 and then -1.
      return static_cast<float>(static_cast<std::int32_t>(u) >> 8) * 0x1p-23f;  // sign-extended
    }
    case 4: {
      std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      return static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
    }
    default:
      return 0.0f;
  }
}

void extract_pair(std::span<const std::uint8_t> payload, const FrameLayout& layout, std::vector<StereoFrame>& frames) {
  frames.clear();
  const std::size_t frame_bytes = layout.frame_bytes();
  if (frame_bytes == 0) return;
  const std::size_t last = layout.channels - 1;
  const std::size_t left = std::min(layout.left, last) * layout.bytes_per_sample;
  const std::size_t right = std::min(layout.right, last) * layout.bytes_per_sample;
  const std::size_t count = payload.size() / frame_bytes;
  const std::uint8_t* p = payload.data();
  for (std::size_t i = 0; i < count; ++i, p += frame_bytes)
    frames.push_back({sample_at(p + left, layout.bytes_per_sample), sample_at(p + right, layout.bytes_per_sample)});
}

Resampler::Resampler(std::uint32_t rate, std::size_t max_frames)
    : passthrough_(rate == kProgrammeRate || rate == 0),
      base_step_(rate == 0 ? 1.0 : static_cast<double>(rate) / kProgrammeRate),
      step_(base_step_),
      max_frames_(std::max<std::size_t>(max_frames, 1)) {}

void Resampler::set_ratio(double ratio) {
  // The negated test also sends NaN to 1.
  if (!(ratio > 0.5 && ratio < 2.0)) ratio = 1.0;
  if (passthrough_) {
    if (ratio == 1.0) return;
    // The interpolation at phase 1 gives the first frame of the next datagram as it is.
    passthrough_ = false;
    // The pass-through does not maintain last_, and from phase 1 its old value is not read.
    phase_ = 1.0;
  }
  // Back to 1 at 48 kHz: a slight lead brings the phase round to a whole frame, where the
  // pass-through takes over without a repeated or lost frame.
  returning_ = base_step_ == 1.0 && ratio == 1.0;
  step_ = base_step_ * (returning_ ? 1.0 + kReturnLead : ratio);
}

void Resampler::process(std::span<const StereoFrame> in, std::vector<float>& out) {
  // Close to phase 1 the next output is almost exactly in[0], which is where the pass-through
  // starts. The window of 48 * 20e-6 = 0.00096 is the phase gained over 48 frames.
  if (returning_ && phase_ >= 1.0 - 48 * kReturnLead) {
    passthrough_ = true;
    returning_ = false;
    step_ = base_step_;
  }
  if (passthrough_) {
    for (const auto& f : in.last(std::min(in.size(), max_frames_))) {
      out.push_back(f.left);
      out.push_back(f.right);
    }
    return;
  }
  const std::size_t count = in.size();
  if (count == 0) return;
  const double frames = static_cast<double>(count);
  if (phase_ < frames) {
    // Outputs this datagram would make: every k with phase + k * step below the frame count.
    const double outputs = std::ceil((frames - phase_) / step_);
    // Example at 8 kHz: 1000 frames from phase 0 would make 6000 outputs; with a bound of 4800,
    // 1200 are skipped and the phase moves on by 1200 / 6 = 200 frames.
    if (outputs > static_cast<double>(max_frames_)) phase_ += (outputs - static_cast<double>(max_frames_)) * step_;
  }
  std::size_t produced = 0;
  while (phase_ < frames) {
    if (produced == max_frames_) {
      // Rounding left an output or two beyond the bound: skip them as well.
      while (phase_ < frames) phase_ += step_;
      break;
    }
    const auto i = static_cast<std::size_t>(phase_);
    const StereoFrame prev = i == 0 ? last_ : in[i - 1];
    const StereoFrame cur = in[i];
    const auto t = static_cast<float>(phase_ - static_cast<double>(i));
    out.push_back(prev.left + (cur.left - prev.left) * t);
    out.push_back(prev.right + (cur.right - prev.right) * t);
    phase_ += step_;
    ++produced;
  }
  // The rest may reach 1 or more when step_ exceeds 1: at 96 kHz, 5 frames give outputs at 0, 2
  // and 4, and the next datagram starts at phase 1.
  phase_ -= frames;
  last_ = in.back();
}

}  // namespace aoip::monitor
