#pragma once
// What the network-stream receiver does with one RTP datagram (RFC 3550) of big-endian
// linear PCM: find its payload past the fixed header, the CSRC list and the header
// extension; pick the two played channels out of every whole frame; convert them to the
// programme rate (48 kHz) by linear interpolation. Pure computation on caller-owned
// buffers, so the receive thread allocates nothing once it has started.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace aoip::monitor {

inline constexpr std::uint32_t kProgrammeRate = 48000;
inline constexpr std::size_t kRtpHeader = 12;

// Where the payload of an RTP version 2 datagram begins, or none: not version 2, the
// header (with its CSRC list and extension) reaching or passing the end of the datagram,
// or an empty datagram. Padding, marker, payload type, sequence number, timestamp and SSRC
// are not looked at: payloads are played as they arrive.
std::optional<std::size_t> payload_offset(std::span<const std::uint8_t> datagram);

// One big-endian two's-complement sample of 2, 3 or 4 bytes, scaled so that the most
// negative code is -1.0 (16 bit: 2^-15, 24 bit: 2^-23, 32 bit: 2^-31).
float sample_at(const std::uint8_t* p, std::size_t bytes_per_sample);

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
};

// How the channels of one stream are laid out and which two are played. `left` and `right`
// beyond the last channel play the last channel.
struct FrameLayout {
  std::size_t channels = 1;
  std::size_t bytes_per_sample = 3;
  std::size_t left = 0;
  std::size_t right = 0;
  std::size_t frame_bytes() const { return channels * bytes_per_sample; }
};

// Replaces `frames` with the played pair of every whole frame of `payload`; a trailing
// partial frame is ignored.
void extract_pair(std::span<const std::uint8_t> payload, const FrameLayout& layout, std::vector<StereoFrame>& frames);

// The conversion of one stream's frames to 48 kHz interleaved stereo. At exactly 48 kHz the
// frames pass unchanged; at any other rate the output at phase p is interpolated between
// input frames floor(p) - 1 and floor(p) (one frame of delay, so a datagram joins the
// previous one smoothly), with the phase and the last frame carried across datagrams.
//
// Per datagram at most `max_frames` are produced: when a very low announced rate would make
// more, only the newest `max_frames` are computed and the phase advances over the others
// as if they had been, so the output and the work stay bounded whatever the announcement.
class Resampler {
 public:
  Resampler(std::uint32_t rate, std::size_t max_frames);
  // Appends the converted frames of one datagram to `out` (interleaved L, R).
  void process(std::span<const StereoFrame> in, std::vector<float>& out);
  // Runs the conversion `ratio` times faster than the announced rate (1 + a few hundred
  // ppm), to keep a receiver in step with a device whose clock differs from the sender's.
  // At 48 kHz the first ratio other than 1 leaves the pass-through for the interpolation,
  // starting one frame on so that no frame is repeated or lost at the change; a ratio of 1
  // again returns to it once the phase has come round to a whole frame (within a second).
  void set_ratio(double ratio);
  double step() const { return step_; }
  double phase() const { return phase_; }

 private:
  static constexpr double kReturnLead = 20e-6;
  bool passthrough_;
  bool returning_ = false;  // 48 kHz: on the way back to the pass-through
  double base_step_;
  double step_;
  double phase_ = 0.0;
  StereoFrame last_{};
  std::size_t max_frames_;
};

}  // namespace aoip::monitor
