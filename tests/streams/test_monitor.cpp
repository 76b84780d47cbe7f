// The network-stream receiver without sockets: RTP payload offsets, the sample formats,
// the channel pair, the conversion to 48 kHz, the pre-roll and live trim driven into a real
// output engine (without a device, so its ring only fills), the play clock and the errors.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "streams/monitor/feed.hpp"
#include "streams/monitor/rtp.hpp"
#include "streams/monitor/session.hpp"
#include "streams/monitor/target.hpp"
#include "streams/monitor/target_for.hpp"
#include "support/fake_audio_host.hpp"

using namespace aoip::monitor;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An RTP header: version 2, `csrc` CSRC entries, optionally an extension of `ext_words`.
Bytes rtp_header(int csrc = 0, std::optional<std::uint16_t> ext_words = std::nullopt) {
  Bytes d(kRtpHeader, 0);
  d[0] = static_cast<std::uint8_t>(0x80 | (ext_words ? 0x10 : 0) | csrc);
  d[1] = 97;
  d.resize(d.size() + 4 * csrc, 0xCC);
  if (ext_words) {
    d.insert(d.end(), {0xBE, 0xDE, static_cast<std::uint8_t>(*ext_words >> 8), static_cast<std::uint8_t>(*ext_words)});
    d.resize(d.size() + 4 * *ext_words, 0xEE);
  }
  return d;
}

Bytes with_payload(Bytes header, std::size_t payload_bytes, std::uint8_t fill = 0) {
  header.resize(header.size() + payload_bytes, fill);
  return header;
}

TEST(RtpPayload, OffsetsPastCsrcAndExtension) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::size_t> offset;
  };
  Bytes v1 = with_payload(rtp_header(), 10);
  v1[0] = 0x40;
  Bytes truncated_ext = rtp_header(2);  // says an extension follows but ends right after the CSRCs
  truncated_ext[0] |= 0x10;
  truncated_ext.resize(23);
  const Bytes full = rtp_header(2, 1);
  Bytes long_ext = with_payload(rtp_header(0, 0), 100);  // announces 65535 words, carries 100 bytes
  long_ext[14] = 0xFF;
  long_ext[15] = 0xFF;
  const Case cases[] = {
      {"plain header", with_payload(rtp_header(), 1), 12},
      {"csrc 2 + extension of 1 word", with_payload(rtp_header(2, 1), 1), 28},
      {"exactly the header: no payload", rtp_header(2, 1), std::nullopt},
      {"20 bytes with that header", Bytes(full.begin(), full.begin() + 20), std::nullopt},
      {"extension word cut short", truncated_ext, std::nullopt},
      {"15 CSRCs", with_payload(rtp_header(15), 4), 72},
      {"extension length beyond the datagram", long_ext, std::nullopt},
      {"empty extension", with_payload(rtp_header(0, 0), 6), 16},
      {"not version 2", v1, std::nullopt},
      {"empty datagram", Bytes{}, std::nullopt},
      {"one byte", Bytes{0x80}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_offset(c.datagram), c.offset) << c.what;
}

TEST(RtpPayload, SampleCodesToFloat) {
  struct Case {
    Bytes code;
    float value;
  };
  const Case cases[] = {
      {{0x80, 0x00}, -1.0f},
      {{0x7F, 0xFF}, 32767.0f / 32768.0f},
      {{0x00, 0x01}, 0x1p-15f},
      {{0xFF, 0xFF}, -0x1p-15f},
      {{0x80, 0x00, 0x00}, -1.0f},
      {{0x7F, 0xFF, 0xFF}, 8388607.0f / 8388608.0f},
      {{0xFF, 0xFF, 0xFF}, -0x1p-23f},
      {{0x40, 0x00, 0x00}, 0.5f},
      {{0x80, 0x00, 0x00, 0x00}, -1.0f},
      {{0x40, 0x00, 0x00, 0x00}, 0.5f},
      {{0xC0, 0x00, 0x00, 0x00}, -0.5f},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_at(c.code.data(), c.code.size()), c.value) << c.code.size() << " bytes";
}

TEST(RtpPayload, PicksThePairFromWholeFrames) {
  // Stereo L24: frame 6 bytes. 7 bytes give one frame, 5 none.
  std::vector<StereoFrame> frames;
  Bytes seven{0x40, 0, 0, 0xC0, 0, 0, 0x7F};
  extract_pair(seven, {2, 3, 0, 1}, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].left, 0.5f);
  EXPECT_EQ(frames[0].right, -0.5f);
  extract_pair(Bytes(5, 0x40), {2, 3, 0, 1}, frames);
  EXPECT_TRUE(frames.empty());

  // Four 16-bit channels with codes 1..4 (× 2^-15): channel picks, and indices past the
  // last channel play the last one.
  Bytes four;
  for (int f = 0; f < 3; ++f)
    for (std::uint8_t ch = 1; ch <= 4; ++ch) four.insert(four.end(), {0, ch});
  struct Case {
    std::size_t left, right;
    float want_left, want_right;
  };
  for (auto c : {Case{0, 1, 1, 2}, Case{2, 3, 3, 4}, Case{3, 0, 4, 1}, Case{5, 9, 4, 4}}) {
    extract_pair(four, {4, 2, c.left, c.right}, frames);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].left, c.want_left * 0x1p-15f) << c.left;
    EXPECT_EQ(frames[2].right, c.want_right * 0x1p-15f) << c.right;
  }
  // A stereo stream asked for channel 5 plays channel 1 (0-based) on that side.
  Bytes stereo{0x40, 0x00, 0xC0, 0x00};
  extract_pair(stereo, {2, 2, 5, 0}, frames);
  EXPECT_EQ(frames[0].left, -0.5f);
  EXPECT_EQ(frames[0].right, 0.5f);
}

std::vector<StereoFrame> ramp(std::size_t n, float start = 0.0f) {
  std::vector<StereoFrame> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {start + static_cast<float>(i), -(start + static_cast<float>(i))};
  return v;
}

TEST(Resampler, PassesFortyEightKilohertzThrough) {
  Resampler r(48000, 4800);
  std::vector<float> out;
  r.process(ramp(5, 1), out);
  EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
}

TEST(Resampler, InterpolatesFortyFourPointOneWithOneFrameOfDelay) {
  Resampler r(44100, 4800);
  EXPECT_DOUBLE_EQ(r.step(), 0.91875);
  std::vector<float> out;
  r.process(ramp(100, 1), out);  // frames 1..100
  ASSERT_EQ(out.size(), 2u * 109);
  EXPECT_EQ(out[0], 0.0f);  // between the silent frame before the start and frame 0
  // Output k lies between input k' - 1 and k' with k' = floor(k * step): value = k * step.
  for (std::size_t k = 1; k < 109; ++k) EXPECT_NEAR(out[2 * k], static_cast<float>(k * 0.91875), 1e-4) << k;
  EXPECT_NEAR(r.phase(), 109 * 0.91875 - 100, 1e-9);

  // The next datagram carries the phase and joins the last frame of this one smoothly.
  out.clear();
  r.process(ramp(100, 101), out);
  ASSERT_FALSE(out.empty());
  EXPECT_NEAR(out[0], 100.0f + static_cast<float>(109 * 0.91875 - 100), 1e-4);
  EXPECT_NEAR(out[1], -out[0], 1e-6);

  // An empty datagram changes nothing.
  const double phase = r.phase();
  out.clear();
  r.process({}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.phase(), phase);
}

TEST(Resampler, ASteeredRatioLeavesAndRegainsThePassThroughWithoutARepeatedFrame) {
  Resampler r(48000, 4800);
  std::vector<StereoFrame> in(48);
  std::vector<float> out;
  float next = 0.0f;  // frame k carries k / 65536 on both sides
  auto datagram = [&] {
    for (auto& f : in) {
      f = {next / 65536.0f, next / 65536.0f};
      next += 1.0f;
    }
    r.process(in, out);
  };
  for (int i = 0; i < 10; ++i) datagram();
  r.set_ratio(1.0 + 300e-6);
  for (int i = 0; i < 200; ++i) datagram();
  r.set_ratio(1.0);
  for (int i = 0; i < 2000; ++i) datagram();
  // Always forward, never by more than a frame and a bit, never back.
  for (std::size_t i = 2; i < out.size(); i += 2) {
    const float step = (out[i] - out[i - 2]) * 65536.0f;
    ASSERT_GT(step, 0.5f) << i;
    ASSERT_LT(step, 1.5f) << i;
  }
  // Back in the pass-through: the last datagram comes out as it went in.
  out.clear();
  datagram();
  ASSERT_EQ(out.size(), 2 * in.size());
  for (std::size_t k = 0; k < in.size(); ++k) ASSERT_EQ(out[2 * k], in[k].left) << k;
}

TEST(Resampler, OutputPerDatagramIsBoundedWhateverTheRate) {
  // A rate of 1 Hz would make 48000 outputs per input frame: only the newest are computed.
  Resampler slow(1, 4800);
  std::vector<float> out;
  slow.process(ramp(2048), out);
  ASSERT_EQ(out.size(), 2u * 4800);
  // The last 4800 outputs of 2048 frames lie within the last 0.1 frame before the end.
  EXPECT_NEAR(out.front(), 2046.9f, 1e-2);
  EXPECT_NEAR(out[out.size() - 2], 2047.0f, 1e-2);
  EXPECT_LT(slow.phase(), slow.step());
  EXPECT_GE(slow.phase(), 0.0);
  for (int i = 0; i < 50; ++i) {
    out.clear();
    slow.process(ramp(7), out);
    EXPECT_EQ(out.size(), 2u * 4800);
  }
  // A huge rate makes at most one output per datagram, the phase staying bounded.
  Resampler fast(4'000'000'000u, 4800);
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    out.clear();
    fast.process(ramp(2048), out);
    EXPECT_LE(out.size(), 2u);
    total += out.size();
  }
  EXPECT_GT(total, 0u);
  EXPECT_LT(fast.phase(), fast.step() + 2048);
}

// An output engine whose ring nobody drains, and a stream device to read the ring back.
struct Rig {
  Rig() {
    host.list = {{"d", "Device", {2, 48000, audio_output::SampleFormat::f32}}};
    host.default_id = "d";
  }
  // The ring as the device plays it (volume 100): `samples` taken from the front.
  std::vector<float> drain(std::size_t samples) {
    if (!host.last_stream()) {
      auto opened = engine.open_stream("wasapi", "default");
      EXPECT_TRUE(opened.has_value());
      engine.commit(std::move(*opened));
    }
    return host.last_stream()->render_f32(samples);
  }
  test_support::FakeAudioHost host;
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine{hub, &host};
};

// A stereo L16 datagram of `frames` frames with every sample at `code`.
Bytes l16_datagram(std::size_t frames, std::int16_t code = 0x2000) {
  Bytes d = rtp_header();
  for (std::size_t i = 0; i < 2 * frames; ++i) {
    d.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(code) >> 8));
    d.push_back(static_cast<std::uint8_t>(code));
  }
  return d;
}

constexpr FrameLayout kStereoL16{2, 2, 0, 1};

// A stereo L16 datagram with its sequence number and the time stamp of its first frame.
Bytes l16_numbered(std::uint16_t seq, std::size_t frames, std::int16_t code = 0x4000, std::optional<std::uint32_t> stamp = {}) {
  Bytes d = l16_datagram(frames, code);
  d[2] = static_cast<std::uint8_t>(seq >> 8);
  d[3] = static_cast<std::uint8_t>(seq);
  const std::uint32_t ts = stamp.value_or(static_cast<std::uint32_t>(seq) * static_cast<std::uint32_t>(frames));
  for (int b = 0; b < 4; ++b) d[4 + b] = static_cast<std::uint8_t>(ts >> (24 - 8 * b));
  return d;
}

TEST(Feed, ACushionThenAGentleTrimOnARingNobodyDrains) {
  Rig rig;
  Feed feed(kStereoL16, 48000, rig.engine);
  const Bytes d = l16_datagram(48, 0x4000);  // 96 samples a push
  feed.on_datagram(d, false);
  // No device has told its queue yet: the assumed one and the margin.
  EXPECT_EQ(feed.cushion(), kAssumedDeviceQueue + kCushionMargin);
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 96);
  std::size_t most = 0;
  for (int push = 0; push < 600; ++push) {
    feed.on_datagram(d, false);
    most = std::max(most, rig.engine.buffered());
  }
  EXPECT_GE(feed.trims(), 1u);
  EXPECT_LE(most, feed.trim_high() + 96);
  // What the device plays: the cushion, then the tone with short fades at each trim and
  // never a sample of silence.
  auto played = rig.drain(rig.engine.buffered());
  for (std::size_t i = 0; i < feed.cushion(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
  std::size_t faded = 0;
  for (std::size_t i = feed.cushion(); i < played.size(); ++i) {
    ASSERT_GT(played[i], 0.0f) << "a hole at sample " << i;
    faded += played[i] < 0.5f;
  }
  EXPECT_GT(faded, 0u);
  EXPECT_LE(faded, feed.trims() * 2 * 2 * kFadeFrames);
}

TEST(Feed, TheCushionCoversTheDevicesMeasuredQueue) {
  Rig rig;
  rig.drain(2);  // a device that plays
  rig.host.last_stream()->timing.delay = 300ms;
  rig.drain(2 * 480);  // it tells its queue: 300 ms ahead of this buffer
  const auto queue = rig.engine.device_queue();
  ASSERT_GT(queue, 300ms);
  Feed feed(kStereoL16, 48000, rig.engine);
  feed.on_datagram(l16_datagram(48), false);
  const auto queue_samples = static_cast<std::size_t>(queue.count() * 96 / 1'000'000);
  EXPECT_GE(feed.cushion(), queue_samples + kCushionMargin - 2);
  EXPECT_LE(feed.cushion(), queue_samples + kCushionMargin + 2);
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 96);
}

TEST(Feed, ALostDatagramCostsItsOwnLengthInSilenceAndNothingMore) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> seqs;
    std::size_t silent_frames;  // inserted after the third datagram
  };
  const std::vector<Case> cases = {
      {"in order", {7, 8, 9, 10, 11}, 0},
      {"one lost", {7, 8, 9, 11, 12}, 48},
      {"three lost", {7, 8, 9, 13, 14}, 3 * 48},
      {"late one played where it came", {7, 8, 9, 6, 10}, 0},
      {"a new sender's numbering", {7, 8, 9, 30000, 30001}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Feed feed(kStereoL16, 48000, rig.engine);
    for (auto seq : c.seqs) feed.on_datagram(l16_numbered(seq, 48), false);
    EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 5 * 96 + 2 * c.silent_frames);
    auto played = rig.drain(rig.engine.buffered());
    const std::size_t at = feed.cushion() + 3 * 96;
    for (std::size_t i = feed.cushion(); i < at; ++i) ASSERT_EQ(played[i], 0.5f) << i;
    for (std::size_t i = at; i < at + 2 * c.silent_frames; ++i) ASSERT_EQ(played[i], 0.0f) << i;
    for (std::size_t i = at + 2 * c.silent_frames; i < played.size(); ++i) ASSERT_EQ(played[i], 0.5f) << i;
  }
  // Across the wrap of both counters; and a sequence that jumps while the time stamps run on
  // (nothing is missing).
  Rig rig;
  Feed feed(kStereoL16, 48000, rig.engine);
  feed.on_datagram(l16_numbered(65535, 48, 0x4000, 0xFFFFFFD0u), false);
  feed.on_datagram(l16_numbered(1, 48, 0x4000, 48), false);   // 0 lost: 48 frames
  feed.on_datagram(l16_numbered(9, 48, 0x4000, 96), false);   // numbered on, nothing missing
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 3 * 96 + 96);
  EXPECT_EQ(feed.concealed(), 1u);
}

// A sender whose clock runs `ppm` fast against the device's, 1 ms datagrams, for `seconds`;
// the device takes 10 ms at a time. Answers the feed for a look at what it did.
struct DriftRun {
  std::size_t most = 0, least = SIZE_MAX, final_fill = 0;
  std::uint64_t trims = 0;
  double ppm = 0.0;
};
DriftRun run_drift(double ppm, double seconds) {
  Rig rig;
  Feed feed(kStereoL16, 48000, rig.engine);
  DriftRun r;
  rig.drain(2);
  std::uint16_t seq = 0;
  double owed = 0.0;  // device frames due
  const auto datagrams = static_cast<std::size_t>(seconds * 1000);
  for (std::size_t i = 0; i < datagrams; ++i) {
    feed.on_datagram(l16_numbered(seq++, 48), false);
    owed += 48.0 / (1.0 + ppm * 1e-6);
    if (owed >= 480.0) {
      rig.drain(2 * 480);
      owed -= 480.0;
    }
    if (i > 3000) {
      r.most = std::max(r.most, rig.engine.buffered());
      r.least = std::min(r.least, rig.engine.buffered());
    }
  }
  r.final_fill = rig.engine.buffered();
  r.trims = feed.trims();
  r.ppm = feed.adjust_ppm();
  return r;
}

TEST(Feed, ASteadySenderIsSteeredWithoutTrimsOrGaps) {
  // 250 ppm fast for ten minutes: 150 ms more than the device plays, enough to pass the
  // trim's mark unsteered.
  auto fast = run_drift(250, 600);
  EXPECT_EQ(fast.trims, 0u);
  EXPECT_GT(fast.ppm, 200.0);
  EXPECT_LE(fast.ppm, kMaxAdjustPpm);
  EXPECT_GT(fast.least, 0u);
  EXPECT_LT(fast.most, kTrimHigh);
  auto slow = run_drift(-250, 600);
  EXPECT_EQ(slow.trims, 0u);
  EXPECT_LT(slow.ppm, -200.0);
  EXPECT_GT(slow.least, 0u);  // never ran dry
  // The same clock on both sides: nothing to steer.
  auto same = run_drift(0, 30);
  EXPECT_EQ(same.ppm, 0.0);
  EXPECT_EQ(same.trims, 0u);
}

TEST(Feed, PrerollIsSilenceAheadOfTheFirstAudio) {
  Rig rig;
  Feed feed(kStereoL16, 48000, rig.engine);
  feed.on_datagram(l16_datagram(10, 0x4000), false);
  const std::size_t cushion = feed.cushion();
  EXPECT_GE(cushion, kPrerollSamples);
  auto played = rig.drain(cushion + 20);
  for (std::size_t i = 0; i < cushion; ++i) ASSERT_EQ(played[i], 0.0f) << i;
  for (std::size_t i = cushion; i < played.size(); ++i) ASSERT_EQ(played[i], 0.5f) << i;
}

TEST(Feed, DatagramsWithoutWholeFramesAndMalformedOnes) {
  Rig rig;
  Feed feed({2, 3, 0, 1}, 48000, rig.engine);
  feed.on_datagram(rtp_header(2, 1), false);  // header only: dropped, not even the pre-roll
  feed.on_datagram(Bytes{}, false);
  EXPECT_EQ(rig.engine.buffered(), 0u);
  EXPECT_FALSE(feed.primed());
  feed.on_datagram(with_payload(rtp_header(), 5, 0x40), false);  // shorter than a frame: pre-roll only
  EXPECT_EQ(rig.engine.buffered(), feed.cushion());
  EXPECT_TRUE(feed.primed());
  feed.on_datagram(with_payload(rtp_header(2, 1), 7, 0x40), false);  // one frame behind CSRCs and extension
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 2);
}

TEST(Feed, PauseEmptiesTheRingOnceAndResumeStartsWithAFreshPreroll) {
  Rig rig;
  Feed feed(kStereoL16, 48000, rig.engine);
  const Bytes d = l16_datagram(48, 0x4000);
  for (int i = 0; i < 20; ++i) feed.on_datagram(d, false);
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 20 * 96u);

  feed.on_datagram(d, true);
  EXPECT_EQ(rig.engine.buffered(), 0u);
  // Another source may fill the ring while the stream is paused: only the first paused
  // datagram empties it.
  std::vector<float> other(100, 0.25f);
  rig.engine.push_samples(other);
  feed.on_datagram(d, true);
  EXPECT_EQ(rig.engine.buffered(), 100u);

  feed.on_datagram(d, false);  // resumed: emptied again, then the cushion, then the batch
  EXPECT_EQ(rig.engine.buffered(), feed.cushion() + 96);
  auto played = rig.drain(feed.cushion() + 96);
  EXPECT_EQ(played[feed.cushion() - 1], 0.0f);
  EXPECT_EQ(played[feed.cushion()], 0.5f);

  // A second pause empties the ring again.
  feed.on_datagram(d, false);
  feed.on_datagram(d, true);
  EXPECT_EQ(rig.engine.buffered(), 0u);
}

TEST(Feed, AVeryLowAnnouncedRateKeepsTheRingBounded) {
  Rig rig;
  Feed feed({1, 2, 0, 0}, 1, rig.engine);
  const Bytes big = with_payload(rtp_header(), kDatagramBytes - kRtpHeader, 0x10);
  for (int i = 0; i < 10; ++i) {
    feed.on_datagram(big, false);
    // At most one datagram's output (what the resampler may make) past the trim's mark.
    EXPECT_LE(rig.engine.buffered(), feed.trim_high() + kTrimKeep);
  }
  EXPECT_GE(feed.trims(), 1u);
}

// A clock the test moves by hand.
struct ManualClock {
  SteadyClock::time_point t = SteadyClock::time_point{} + 1h;
  SteadyNow fn() {
    return [this] { return t; };
  }
};

TEST(PlayClock, StandsStillWhilePausedAndChangesOncePerChange) {
  ManualClock c;
  Shared s(c.fn());
  EXPECT_EQ(s.elapsed_ms(), 0u);
  c.t += 1500ms;
  EXPECT_EQ(s.elapsed_ms(), 1500u);
  s.set_paused(true);
  c.t += 700ms;
  s.set_paused(true);  // no change: the clock is not touched again
  c.t += 300ms;
  EXPECT_EQ(s.elapsed_ms(), 1500u);
  EXPECT_TRUE(s.paused.load());
  s.set_paused(false);
  c.t += 250ms;
  s.set_paused(false);
  EXPECT_EQ(s.elapsed_ms(), 1750u);
  c.t += 999us;
  EXPECT_EQ(s.elapsed_ms(), 1750u);  // whole milliseconds
}

TEST(StreamErrors, JsonOfEveryKind) {
  using K = StreamError::Kind;
  const std::pair<StreamError, const char*> cases[] = {
      {{K::not_found, ""}, R"({"kind":"notFound"})"},
      {{K::unicast, ""}, R"({"kind":"unicast"})"},
      {{K::no_port, ""}, R"({"kind":"noPort"})"},
      {{K::codec, "Dante · mDNS"}, R"({"kind":"codec","codec":"Dante · mDNS"})"},
      // A codec text from the network that is not UTF-8 is replaced, not thrown on.
      {{K::codec, "L\xbb"}, "{\"kind\":\"codec\",\"codec\":\"L\xef\xbf\xbd\"}"},
      {{K::socket, "239.1.2.3:5004: Address already in use"},
       R"({"kind":"socket","message":"239.1.2.3:5004: Address already in use"})"},
  };
  for (const auto& [error, json] : cases) EXPECT_EQ(to_json(error).dump(), json);
}

TEST(StreamErrors, BytesPerSampleFromTheCodecText) {
  const std::pair<const char*, std::size_t> playable[] = {
      {"L16", 2},        {"L16/48000/2", 2}, {"L24", 3},          {"L24/96000/8", 3}, {"", 3},
      {"AES67 / SDP", 3}, {"L32", 4},        {"L32/48000/2", 4},
  };
  for (auto [codec, bytes] : playable) EXPECT_EQ(bytes_per_sample(codec), bytes) << codec;
  for (const char* codec : {"Dante · mDNS", "l24", " L24", "AES67", "Livewire destination"})
    EXPECT_EQ(bytes_per_sample(codec), std::unexpected(StreamError{StreamError::Kind::codec, codec})) << codec;
}

::net::Ipv4 ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return ::net::Ipv4{(a << 24) | (b << 16) | (c << 8) | d};
}

aoip::model::StreamInfo entry(std::string destination, std::uint16_t port = 5004, std::string codec = "L24 (AES67)") {
  aoip::model::StreamInfo e;
  e.id = "aes67:10.0.0.5:1";
  e.name = "Studio A";
  e.source = "10.0.0.5";
  e.destination = std::move(destination);
  e.port = port;
  e.nic = "eth1";
  e.channels = 8;
  e.sample_rate = 96000;
  e.codec = std::move(codec);
  return e;
}

TEST(TargetFor, RefusesWhatCannotBePlayedInTheDocumentedOrder) {
  using K = StreamError::Kind;
  const std::vector<::net::Interface> none;
  const std::pair<aoip::model::StreamInfo, StreamError> cases[] = {
      {entry("192.168.1.10"), {K::unicast, ""}},
      {entry(""), {K::unicast, ""}},
      {entry("240.0.0.1"), {K::unicast, ""}},
      {entry("223.255.255.255"), {K::unicast, ""}},
      {entry("239.1.2"), {K::unicast, ""}},
      {entry(" 239.1.2.3"), {K::unicast, ""}},
      {entry("239.1.2.3.4"), {K::unicast, ""}},
      {entry("239.001.2.3"), {K::unicast, ""}},
      {entry("192.168.1.10", 0, "Dante · mDNS"), {K::unicast, ""}},  // the destination first
      {entry("239.1.2.3", 0), {K::no_port, ""}},
      {entry("239.1.2.3", 0, "Dante · mDNS"), {K::no_port, ""}},  // then the port
      {entry("239.1.2.3", 5004, "Dante · mDNS"), {K::codec, "Dante · mDNS"}},
  };
  for (const auto& [e, error] : cases)
    EXPECT_EQ(target_for(e, 0, 1, none), std::unexpected(error)) << e.destination << " " << e.port << " " << e.codec;
}

TEST(TargetFor, BuildsTheTargetWithItsDefaults) {
  const std::vector<::net::Interface> nics{{"eth0", ip(10, 0, 0, 2)}, {"eth1", ip(192, 168, 7, 2)}};
  auto t = target_for(entry("239.69.1.1"), 5, 2, nics);
  ASSERT_TRUE(t.has_value());
  // The announcer (10.0.0.5) is no filter: without a source filter any sender plays.
  EXPECT_EQ(*t, (Target{"aes67:10.0.0.5:1", "Studio A", 8, 3, 5, 2, ip(239, 69, 1, 1), 96000, 5004,
                        ip(192, 168, 7, 2), {}}));

  auto e = entry("224.0.0.0", 1, "L16/48000/1");
  e.channels = 0;
  e.sample_rate = 0;
  e.nic = "wlan9";  // no interface of that name: every usable one
  t = target_for(e, 0, 0, nics);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->channels, 1u);
  EXPECT_EQ(t->rate, 48000u);
  EXPECT_EQ(t->bytes_per_sample, 2u);
  EXPECT_EQ(t->nic, std::nullopt);
}

// The senders played follow the description's source filters, session or media level, for
// the stream's own group only; the announcer's address is never one of them by itself.
TEST(TargetFor, TakesTheSendersFromTheSourceFilters) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Studio A\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n";
  const std::string media = "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
  using V = std::vector<::net::Ipv4>;
  struct Case {
    std::string session, in_media;
    V include, exclude;
  };
  const Case cases[] = {
      {"", "", {}, {}},
      {"a=source-filter: incl IN IP4 239.69.1.1 10.0.0.9\r\n", "", {ip(10, 0, 0, 9)}, {}},
      // No blank after the colon, a TTL on the destination, several sources and lines.
      {"a=source-filter:incl IN IP4 239.69.1.1/32 10.0.0.9 10.0.0.10\r\na=source-filter: incl IN * * 10.0.0.11\r\n",
       "",
       {ip(10, 0, 0, 9), ip(10, 0, 0, 10), ip(10, 0, 0, 11)},
       {}},
      // Another group's filter, an IPv6 one, a host name and a short line do not apply.
      {"a=source-filter: incl IN IP4 239.69.9.9 10.0.0.9\r\na=source-filter: incl IN IP6 ff0e::1 fe80::1\r\n"
       "a=source-filter: incl IN IP4 239.69.1.1 tx.studio.local\r\na=source-filter: incl IN IP4 239.69.1.1\r\n",
       "",
       {},
       {}},
      {"", "a=source-filter: excl IN IP4 239.69.1.1 10.0.0.5\r\n", {}, {ip(10, 0, 0, 5)}},
      // The media section's filters stand in for the session's.
      {"a=source-filter: incl IN IP4 239.69.1.1 10.0.0.9\r\n", "a=source-filter: incl IN IP4 * 10.0.0.12\r\n",
       {ip(10, 0, 0, 12)},
       {}},
  };
  for (const auto& c : cases) {
    auto e = entry("239.69.1.1");
    e.sdp = head + c.session + media + c.in_media;
    auto t = target_for(e, 0, 1, {});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->senders.include, c.include) << e.sdp;
    EXPECT_EQ(t->senders.exclude, c.exclude) << e.sdp;
  }
  // A second media section's filters are not this stream's.
  auto e = entry("239.69.1.1");
  e.sdp = head + media + "m=video 5006 RTP/AVP 97\r\na=source-filter: incl IN IP4 239.69.1.1 10.0.0.9\r\n";
  EXPECT_TRUE(target_for(e, 0, 1, {})->senders.any());

  const aoip::monitor::SenderFilter only{{ip(10, 0, 0, 9)}, {}}, but{{}, {ip(10, 0, 0, 5)}};
  EXPECT_TRUE(only.admits(ip(10, 0, 0, 9)));
  EXPECT_FALSE(only.admits(ip(10, 0, 0, 5)));
  EXPECT_TRUE(but.admits(ip(10, 0, 0, 9)));
  EXPECT_FALSE(but.admits(ip(10, 0, 0, 5)));
}

}  // namespace
