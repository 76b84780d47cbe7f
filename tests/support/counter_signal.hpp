#pragma once
// A stereo 48 kHz 16-bit signal in which every frame carries its own number, so that a
// recording shows each frame that was lost, repeated or replaced by silence. The left
// channel holds the low 16 bits of the frame number, the right channel 8192 plus the bits
// above; the right channel is never 0, so silence is told apart from the signal. The path
// through the player and the sound server must be bit-exact (16-bit or float samples at
// 48 kHz, volume 100 %), which it is on a 48 kHz null sink.
//
// Header-only: the tests and the benchmark tool both use it.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace test_support::counter_signal {

inline constexpr std::uint32_t kRate = 48000;

inline void frame_samples(std::uint32_t frame, std::int16_t& left, std::int16_t& right) {
  left = static_cast<std::int16_t>(static_cast<std::int32_t>(frame & 0xFFFF) - 32768);
  right = static_cast<std::int16_t>(8192 + ((frame >> 16) & 0x3FFF));
}

// Writes `seconds` of the signal as a WAV file; false when it cannot be written.
inline bool write_wav(const std::string& path, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t data_bytes = frames * 4;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [&](std::uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
  };
  auto u16 = [&](std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
  };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(data_bytes);
  std::vector<std::int16_t> chunk;
  chunk.reserve(2 * 4800);
  for (std::uint32_t i = 0; i < frames;) {
    chunk.clear();
    for (std::uint32_t k = 0; k < 4800 && i < frames; ++k, ++i) {
      std::int16_t l, r;
      frame_samples(i, l, r);
      chunk.push_back(l);
      chunk.push_back(r);
    }
    std::fwrite(chunk.data(), sizeof(std::int16_t), chunk.size(), f);  // little-endian host
  }
  return std::fclose(f) == 0;
}

// What a recording (interleaved stereo float at 48 kHz) shows of the signal.
struct Report {
  bool found = false;             // any frame of the signal at all
  std::uint32_t first = 0;        // the first and last frame numbers heard
  std::uint32_t last = 0;
  std::uint64_t heard = 0;        // frames of the signal in the recording
  std::uint64_t gaps = 0;         // places where the next frame was not the one after
  std::uint64_t lost = 0;         // frames skipped forward over
  std::uint64_t repeated = 0;     // frames heard again (jumps backward)
  std::uint64_t inserted = 0;     // frames of silence or noise inside the signal
  std::uint64_t garbled = 0;      // frames that decode to no valid frame number
};

// The frame number of a recorded frame, or -1 for silence, -2 for something else.
inline std::int64_t decode(float left, float right) {
  if (right == 0.0f && left == 0.0f) return -1;
  const double l = std::nearbyint(static_cast<double>(left) * 32768.0);
  const double r = std::nearbyint(static_cast<double>(right) * 32768.0);
  if (std::fabs(l - left * 32768.0) > 0.01 || std::fabs(r - right * 32768.0) > 0.01) return -2;
  if (r < 8192 || r > 8192 + 0x3FFF || l < -32768 || l > 32767) return -2;
  return (static_cast<std::int64_t>(r) - 8192) << 16 | (static_cast<std::int64_t>(l) + 32768);
}

inline Report analyse(std::span<const float> rec) {
  Report out;
  const std::size_t frames = rec.size() / 2;
  std::int64_t prev = -1;
  std::uint64_t pending_other = 0;  // non-signal frames since the last signal frame
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int64_t v = decode(rec[2 * f], rec[2 * f + 1]);
    if (v < 0) {
      if (out.found) {
        ++pending_other;
        if (v == -2) ++out.garbled;
      }
      continue;
    }
    if (!out.found) {
      out.found = true;
      out.first = static_cast<std::uint32_t>(v);
    } else if (v != prev + 1 || pending_other > 0) {
      ++out.gaps;
      out.inserted += pending_other;
      if (v > prev + 1) out.lost += static_cast<std::uint64_t>(v - prev - 1);
      if (v <= prev) out.repeated += static_cast<std::uint64_t>(prev - v + 1);
    }
    pending_other = 0;
    prev = v;
    out.last = static_cast<std::uint32_t>(v);
    ++out.heard;
  }
  return out;
}

}  // namespace test_support::counter_signal
