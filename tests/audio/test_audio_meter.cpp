// The level meters against reference signals with known readings (BS.1770 / EBU Tech 3341
// test signals), cross-checked with libebur128 on the same samples.

#include <cmath>
#include <numbers>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"

namespace {

using audio_meter::LevelmeterHub;
using audio_meter::MeterProcessor;

constexpr std::uint32_t kFs = 48000;

double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

// A stereo tone segment: frequency, level in dBFS (peak), duration; a channel may be off.
struct Segment {
  double seconds;
  double dbfs;
  double hz = 1000.0;
  bool left = true;
  bool right = true;
};

// Interleaved stereo samples of consecutive segments, phase continuous.
std::vector<float> tones(const std::vector<Segment>& segments) {
  std::vector<float> out;
  double phase = 0.0;
  for (const auto& s : segments) {
    const auto frames = static_cast<std::size_t>(std::llround(s.seconds * kFs));
    const double a = db_to_amp(s.dbfs);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = static_cast<float>(a * std::sin(phase));
      phase += 2.0 * std::numbers::pi * s.hz / kFs;
      out.push_back(s.left ? v : 0.0f);
      out.push_back(s.right ? v : 0.0f);
    }
  }
  return out;
}

// Feeds in device-sized pieces, as the render step does.
void feed(MeterProcessor& m, const std::vector<float>& samples, std::size_t chunk_frames = 1024) {
  for (std::size_t at = 0; at < samples.size(); at += chunk_frames * 2) {
    const std::size_t n = std::min(chunk_frames * 2, samples.size() - at);
    m.process_interleaved(samples.data() + at, n, 2);
  }
}

struct Reference {
  double momentary;
  double integrated;
};

Reference ebur128_reading(const std::vector<float>& samples) {
  ebur128_state* st = ebur128_init(2, kFs, EBUR128_MODE_M | EBUR128_MODE_I);
  ebur128_add_frames_float(st, samples.data(), samples.size() / 2);
  Reference r{};
  ebur128_loudness_momentary(st, &r.momentary);
  ebur128_loudness_global(st, &r.integrated);
  ebur128_destroy(&st);
  return r;
}

TEST(MeterFilter, DesignAt48kMatchesTheReferenceCoefficients) {
  auto f = MeterProcessor::k_weighting(48000);
  EXPECT_NEAR(f[0].b0, 1.5351248595869702, 1e-12);
  EXPECT_NEAR(f[0].b1, -2.6916961894063807, 1e-12);
  EXPECT_NEAR(f[0].b2, 1.19839281085285, 1e-12);
  EXPECT_NEAR(f[0].a1, -1.6906592931824103, 1e-12);
  EXPECT_NEAR(f[0].a2, 0.7324807742158501, 1e-12);
  EXPECT_EQ(f[1].b0, 1.0);
  EXPECT_EQ(f[1].b1, -2.0);
  EXPECT_EQ(f[1].b2, 1.0);
  EXPECT_NEAR(f[1].a1, -1.9900474548339797, 1e-12);
  EXPECT_NEAR(f[1].a2, 0.9900722503662099, 1e-12);
}

TEST(MeterSizes, WindowHopAndDecimationFollowTheRate) {
  struct Case {
    std::uint32_t fs;
    std::size_t w, h, d;
  };
  for (auto c : {Case{48000, 19200, 4800, 25}, Case{44100, 17640, 4410, 22}, Case{100, 128, 32, 1}}) {
    MeterProcessor m(c.fs);
    EXPECT_EQ(m.window_frames(), c.w) << c.fs;
    EXPECT_EQ(m.hop_frames(), c.h) << c.fs;
    EXPECT_EQ(m.gonio_decimation(), c.d) << c.fs;
  }
}

// Known readings of simple programmes.
TEST(MeterLoudness, ReferenceTonesReadTheirLevel) {
  struct Case {
    const char* name;
    std::vector<Segment> signal;
    double momentary;
    std::optional<double> integrated;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"997 Hz full scale, both channels", {{1.0, 0.0, 997.0}}, 0.0, std::nullopt, 0.01},
      {"997 Hz full scale, left only", {{1.0, 0.0, 997.0, true, false}}, -3.01, std::nullopt, 0.01},
      // Every block measures -3.01: the integrated value is the centre of its 0.1 LU bin.
      {"steady -3.01 blocks", {{5.0, 0.0, 997.0, true, false}}, -3.01, -3.05, 0.001},
  };
  for (const auto& c : cases) {
    MeterProcessor m(kFs);
    feed(m, tones(c.signal));
    auto p = m.snapshot_and_reset_interval();
    EXPECT_NEAR(p.lufs, c.momentary, c.tolerance) << c.name;
    if (c.integrated) {
      ASSERT_TRUE(p.lufs_integrated) << c.name;
      EXPECT_NEAR(*p.lufs_integrated, *c.integrated, c.tolerance) << c.name;
    }
  }
}

TEST(MeterLoudness, FullScaleToneReadsZeroRightAfterTheFirstWindow) {
  MeterProcessor m(kFs);
  auto signal = tones({{0.4, 0.0, 997.0}});
  feed(m, signal);
  EXPECT_NEAR(m.snapshot_and_reset_interval().lufs, 0.0, 0.01);
}

// EBU Tech 3341 loudness cases 1-5 (stereo 1 kHz tones): integrated within 0.1 LU, and the
// same reading as libebur128 on the same samples.
TEST(MeterLoudness, EbuTech3341IntegratedCases) {
  struct Case {
    int number;
    std::vector<Segment> signal;
    double expected;
  };
  const std::vector<Case> cases = {
      {1, {{20, -23}}, -23.0},
      {2, {{20, -33}}, -33.0},
      {3, {{10, -36}, {60, -23}, {10, -36}}, -23.0},
      {4, {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
      {5, {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
  };
  for (const auto& c : cases) {
    auto signal = tones(c.signal);
    MeterProcessor m(kFs);
    feed(m, signal);
    auto p = m.snapshot_and_reset_interval();
    ASSERT_TRUE(p.lufs_integrated) << "case " << c.number;
    EXPECT_NEAR(*p.lufs_integrated, c.expected, 0.1) << "case " << c.number;
    const auto ref = ebur128_reading(signal);
    // Ours is built from 0.1 LU bin centres: within half a bin plus gating differences.
    EXPECT_NEAR(*p.lufs_integrated, ref.integrated, 0.06) << "case " << c.number;
    EXPECT_NEAR(p.lufs, ref.momentary, 0.01) << "case " << c.number;
  }
}

// EBU Tech 3341 case 12 style: 0.18 s at -20 and 0.22 s at -30 dBFS alternating; every
// 400 ms window holds one of each, so momentary reads -23.0 throughout after the first second.
TEST(MeterLoudness, AlternatingBurstsReadSteadyMomentary) {
  std::vector<Segment> segs;
  for (int i = 0; i < 10; ++i) {
    segs.push_back({0.18, -20});
    segs.push_back({0.22, -30});
  }
  auto signal = tones(segs);
  MeterProcessor m(kFs);
  const std::size_t one_second = 2 * kFs;
  feed(m, std::vector<float>(signal.begin(), signal.begin() + one_second));
  for (std::size_t at = one_second; at + 1600 * 2 <= signal.size(); at += 1600 * 2) {
    m.process_interleaved(signal.data() + at, 1600 * 2, 2);
    const auto p = m.snapshot_and_reset_interval();
    ASSERT_NEAR(p.lufs, -23.0, 0.1) << "at frame " << at / 2;
  }
  // Cross-check the momentary value at the end with libebur128.
  EXPECT_NEAR(m.snapshot_and_reset_interval().lufs, ebur128_reading(signal).momentary, 0.01);
}

// The absolute gate: -70.0 is recorded (bin 0), just below is not.
TEST(MeterGates, AbsoluteGateBoundary) {
  // Full-scale 997 Hz in both channels reads L0; amplitude a reads L0 + 20 log10(a).
  MeterProcessor probe(kFs);
  feed(probe, tones({{1.0, 0.0, 997.0}}));
  const double l0 = probe.snapshot_and_reset_interval().lufs;
  struct Case {
    double block;
    bool recorded;
  };
  for (auto c : {Case{-69.995, true}, Case{-70.01, false}, Case{-72.0, false}}) {
    MeterProcessor m(kFs);
    feed(m, tones({{2.0, c.block - l0, 997.0}}));
    auto p = m.snapshot_and_reset_interval();
    EXPECT_NEAR(p.lufs, c.block, 0.002);
    EXPECT_EQ(p.lufs_integrated.has_value(), c.recorded) << c.block;
    if (c.recorded) {
      EXPECT_NEAR(*p.lufs_integrated, -69.95, 1e-4);  // centre of bin 0
    }
  }
}

TEST(MeterGates, RelativeGateDropsQuietBlocks) {
  // Mostly -20 with a long -40 stretch: -40 lies more than 10 LU below and is gated away.
  MeterProcessor m(kFs);
  feed(m, tones({{10, -20}, {10, -40}}));
  auto p = m.snapshot_and_reset_interval();
  ASSERT_TRUE(p.lufs_integrated);
  EXPECT_NEAR(*p.lufs_integrated, -20.0, 0.1);
}

TEST(MeterGates, LouderThanPlusTenGoesToTheLastBin) {
  MeterProcessor m(kFs);
  std::vector<float> loud(2 * kFs, 0.0f);
  for (std::size_t i = 0; i < loud.size(); i += 2) {
    const float v = 8.0f * static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * (i / 2) / kFs));
    loud[i] = loud[i + 1] = v;
  }
  feed(m, loud);
  auto p = m.snapshot_and_reset_interval();
  ASSERT_TRUE(p.lufs_integrated);
  EXPECT_NEAR(*p.lufs_integrated, 9.95, 1e-3);
}

TEST(MeterBlocks, FirstBlockEndsOnFrameWAfterAReset) {
  auto signal = tones({{1.0, -20}});
  MeterProcessor m(kFs);
  feed(m, signal);
  m.reset_all();
  EXPECT_EQ(m.block_count(), 0u);
  m.process_interleaved(signal.data(), 19199 * 2, 2);
  EXPECT_EQ(m.block_count(), 0u);
  auto p = m.snapshot_and_reset_interval();
  EXPECT_FALSE(p.lufs_integrated);
  EXPECT_GT(p.lufs, -30.0);  // measured over the frames so far
  m.process_interleaved(signal.data() + 19199 * 2, 2, 2);
  EXPECT_EQ(m.block_count(), 1u);
  m.process_interleaved(signal.data(), 4799 * 2, 2);
  EXPECT_EQ(m.block_count(), 1u);
  m.process_interleaved(signal.data(), 2, 2);
  EXPECT_EQ(m.block_count(), 2u);
}

TEST(MeterBlocks, AfterResetLoudnessReadsSilentUntilSignal) {
  MeterProcessor m(kFs);
  feed(m, tones({{1.0, -20}}));
  m.reset_all();
  auto p = m.snapshot_and_reset_interval();
  EXPECT_EQ(p.lufs, -120.0);
  EXPECT_FALSE(p.lufs_integrated);
  EXPECT_TRUE(p.sl.empty());
  // Silence reads -120 on a fresh processor (after a reset the filters still ring down).
  MeterProcessor fresh(kFs);
  std::vector<float> silence(2 * 4800, 0.0f);
  feed(fresh, silence);
  EXPECT_EQ(fresh.snapshot_and_reset_interval().lufs, -120.0);
}

TEST(MeterInterval, CorrelationOfTypicalPairs) {
  struct Case {
    const char* name;
    float right_factor;  // right = left * factor
    double corr;
  };
  for (auto c : {Case{"identical", 1.0f, 1.0}, Case{"inverted", -1.0f, -1.0}, Case{"silent right", 0.0f, 0.0}}) {
    MeterProcessor m(kFs);
    auto signal = tones({{0.1, -6}});
    for (std::size_t i = 0; i < signal.size(); i += 2) signal[i + 1] = signal[i] * c.right_factor;
    feed(m, signal);
    EXPECT_NEAR(m.snapshot_and_reset_interval().corr, c.corr, 1e-9) << c.name;
  }
}

TEST(MeterInterval, PeaksAreLimitedAndRestartEverySnapshot) {
  MeterProcessor m(kFs);
  std::vector<float> frames = {0.25f, -0.5f, -1.5f, 0.1f};
  m.process_interleaved(frames.data(), frames.size(), 2);
  auto p = m.snapshot_and_reset_interval();
  EXPECT_EQ(p.l, 1.0f);
  EXPECT_EQ(p.r, 0.5f);
  auto empty = m.snapshot_and_reset_interval();
  EXPECT_EQ(empty.l, 0.0f);
  EXPECT_EQ(empty.r, 0.0f);
}

TEST(MeterInterval, EmptySnapshotRepeatsLoudnessAndPoints) {
  MeterProcessor m(kFs);
  feed(m, tones({{3.0, -20}}));
  auto first = m.snapshot_and_reset_interval();
  auto second = m.snapshot_and_reset_interval();
  EXPECT_EQ(second.l, 0.0f);
  EXPECT_EQ(second.r, 0.0f);
  EXPECT_EQ(second.corr, 0.0);
  EXPECT_EQ(second.lufs, first.lufs);
  EXPECT_EQ(second.lufs_integrated, first.lufs_integrated);
  EXPECT_EQ(second.sl, first.sl);
  EXPECT_EQ(second.sr, first.sr);
}

TEST(MeterInterval, MonoInputCountsAsBothChannels) {
  LevelmeterHub hub;
  auto stereo = tones({{0.5, -10}});
  std::vector<float> mono;
  for (std::size_t i = 0; i < stereo.size(); i += 2) mono.push_back(stereo[i]);
  hub.feed_samples(mono.data(), mono.size(), 1);
  auto p = hub.snapshot_and_reset_interval();
  EXPECT_NEAR(p.corr, 1.0, 1e-9);
  EXPECT_EQ(p.l, p.r);
  EXPECT_GT(p.l, 0.3f);
}

TEST(MeterInterval, PartialFramesAndExtraChannelsAreIgnored) {
  MeterProcessor m(kFs);
  // Three channels: the third is ignored; the trailing two samples are no whole frame.
  std::vector<float> s = {0.1f, 0.2f, 0.9f, 0.3f, 0.4f, 0.9f, 0.8f, 0.8f};
  m.process_interleaved(s.data(), s.size(), 3);
  auto p = m.snapshot_and_reset_interval();
  EXPECT_EQ(p.l, 0.3f);
  EXPECT_EQ(p.r, 0.4f);
  m.process_interleaved(s.data(), 0, 2);
  m.process_interleaved(s.data(), s.size(), 0);
  EXPECT_EQ(m.snapshot_and_reset_interval().l, 0.0f);
}

TEST(MeterGoniometer, KeepsTheNewest64DecimatedPoints) {
  MeterProcessor m(kFs);
  std::vector<float> ramp;
  for (int i = 0; i < 2000; ++i) {
    ramp.push_back(static_cast<float>(i) / 4096.0f);
    ramp.push_back(-static_cast<float>(i) / 4096.0f);
  }
  m.process_interleaved(ramp.data(), ramp.size(), 2);
  auto p = m.snapshot_and_reset_interval();
  // Points at frames 24, 49, ... (every 25th); 80 were taken, the newest 64 remain.
  ASSERT_EQ(p.sl.size(), 64u);
  ASSERT_EQ(p.sr.size(), 64u);
  EXPECT_EQ(p.sl.front(), 424.0f / 4096.0f);
  EXPECT_EQ(p.sl.back(), 1999.0f / 4096.0f);
  EXPECT_EQ(p.sr.back(), -1999.0f / 4096.0f);
  // The points stay over a snapshot; a reset clears them but keeps the decimation phase.
  EXPECT_EQ(m.snapshot_and_reset_interval().sl.size(), 64u);
  m.reset_all();
  EXPECT_TRUE(m.snapshot_and_reset_interval().sl.empty());
  std::vector<float> more(2 * 25, 0.5f);
  m.process_interleaved(more.data(), more.size(), 2);
  EXPECT_EQ(m.snapshot_and_reset_interval().sl.size(), 1u);
}

TEST(MeterPayload, JsonKeysInOrder) {
  audio_meter::MeterPayload p;
  p.l = 0.5f;
  p.sl = {0.25f};
  p.sr = {-0.25f};
  auto j = audio_meter::to_json(p);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"l", "r", "corr", "lufs", "lufsIntegrated", "sl", "sr", "stalled"}));
  EXPECT_TRUE(j["lufsIntegrated"].is_null());
  EXPECT_TRUE(j["stalled"].is_null());
  EXPECT_EQ(j["lufs"], -120.0);
  p.lufs_integrated = -23.05f;
  EXPECT_NEAR(audio_meter::to_json(p)["lufsIntegrated"].get<double>(), -23.05, 1e-5);
}

}  // namespace
