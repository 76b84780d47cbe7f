// The output engine on a host the test drives: the ring operations, the render step
// (gain, placement, rate conversion, sample formats) and what the meters receive, choosing
// and opening devices, and device loss.

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "support/fake_audio_host.hpp"
#include "support/support.hpp"

namespace {

using audio_output::AudioOutputEngine;
using audio_output::SampleFormat;
using audio_output::StreamConfig;
using test_support::FakeAudioHost;

// A ramp of distinct stereo frames: left k / 2^17, right -(k / 2^17).
std::vector<float> ramp(std::size_t frames, std::size_t first = 0) {
  std::vector<float> s;
  for (std::size_t k = first; k < first + frames; ++k) {
    s.push_back(static_cast<float>(k) / 131072.0f);
    s.push_back(-static_cast<float>(k) / 131072.0f);
  }
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    host.list = {
        {"dev-a", "Studio A", {2, 48000, SampleFormat::f32}},
        {"dev-b", "Studio B", {2, 44100, SampleFormat::i16}},
        {"dev-mono", "Mono", {1, 48000, SampleFormat::f32}},
        {"dev-8", "Eight", {8, 48000, SampleFormat::f32}},
        {"dev-s32", "Thirty-two", {2, 48000, SampleFormat::i32}},
    };
    host.default_id = "dev-a";
  }

  // Opens `device` and makes it current; answers its stream.
  FakeAudioHost::Stream& open(std::string_view device) {
    auto opened = engine.open_stream("wasapi", device);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    engine.commit(std::move(*opened));
    return *host.last_stream();
  }

  FakeAudioHost host;
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine{hub, &host};
};

TEST_F(EngineTest, StartsWithTheDocumentedState) {
  EXPECT_EQ(engine.volume.load(), 100u);
  EXPECT_FALSE(engine.muted.load());
  EXPECT_EQ(engine.channel_pair.load(), 0u);
  EXPECT_EQ(engine.device_rate.load(), 48000u);
  EXPECT_EQ(engine.driver(), "wasapi");
  EXPECT_EQ(engine.device(), "default");
  EXPECT_FALSE(engine.has_stream());
}

TEST_F(EngineTest, PushDropsTheOldestWhenTheRingIsFull) {
  engine.push_samples(ramp(95500 / 2));
  engine.push_samples(ramp(500, 95500 / 2));
  EXPECT_EQ(engine.buffered(), 96000u);
  // The oldest 500 samples (250 frames) gave way: playback starts at frame 250.
  auto& s = open("Studio A");
  auto out = s.render_f32(4);
  EXPECT_EQ(out[0], 250.0f / 131072.0f);
  EXPECT_EQ(out[2], 251.0f / 131072.0f);
}

TEST_F(EngineTest, PushOfMoreThanOneSecondKeepsTheNewestSecond) {
  engine.push_samples(ramp(10));
  engine.push_samples(ramp(50000));
  EXPECT_EQ(engine.buffered(), 96000u);
  auto out = open("Studio A").render_f32(2);
  EXPECT_EQ(out[0], 2000.0f / 131072.0f);
}

TEST_F(EngineTest, LiveTrimKeepsTheNewestAboveTheHighMark) {
  struct Case {
    std::size_t before, n, high, keep, after;
  };
  for (auto c : {Case{24000, 2, 24000, 9600, 9600}, Case{23998, 2, 24000, 9600, 24000},
                 Case{10, 30000, 24000, 0, 0}, Case{0, 100, 50, 80, 50}}) {
    engine.clear_buffer();
    engine.push_samples(std::vector<float>(c.before, 0.0f));
    auto tail = ramp(c.n / 2);
    engine.push_samples_live(tail, c.high, c.keep);
    EXPECT_EQ(engine.buffered(), c.after) << c.before << "+" << c.n;
  }
  // What remains is the newest: the last pushed frame comes out last.
  engine.clear_buffer();
  engine.push_samples(std::vector<float>(24000, 0.0f));
  engine.push_samples_live(ramp(1, 7), 24000, 9600);
  auto out = open("Studio A").render_f32(9600);
  EXPECT_EQ(out[9598], 7.0f / 131072.0f);
  EXPECT_EQ(out[9599], -7.0f / 131072.0f);
}

TEST_F(EngineTest, ClearEmptiesTheRingButNotTheMeters) {
  auto& s = open("Studio A");
  engine.push_samples(std::vector<float>(2048, 0.5f));
  s.render_f32(2048);
  engine.push_samples(std::vector<float>(2048, 0.5f));
  engine.clear_buffer();
  EXPECT_EQ(engine.buffered(), 0u);
  EXPECT_EQ(hub.snapshot_and_reset_interval().l, 0.5f);
}

TEST_F(EngineTest, PassThroughAtTheProgrammeRateWithGain) {
  auto& s = open("Studio A");
  const auto programme = ramp(512);
  struct Case {
    std::uint32_t volume;
    bool muted;
    float gain;
  };
  for (auto c : {Case{100, false, 1.0f}, Case{50, false, 0.5f}, Case{0, false, 0.0f}, Case{100, true, 0.0f}}) {
    engine.volume = c.volume;
    engine.muted = c.muted;
    engine.push_samples(programme);
    auto out = s.render_f32(1024);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], programme[i] * c.gain) << i;
    EXPECT_EQ(engine.buffered(), 0u);
    // The meters see the programme before gain, whatever the volume.
    auto p = hub.snapshot_and_reset_interval();
    EXPECT_EQ(p.l, 511.0f / 131072.0f);
    EXPECT_EQ(p.r, 511.0f / 131072.0f);
  }
}

TEST_F(EngineTest, VolumeAndMuteChangeNoMeterValue) {
  auto run = [&](std::uint32_t volume, bool muted) {
    audio_meter::LevelmeterHub h;
    FakeAudioHost fake;
    fake.list = host.list;
    fake.default_id = "dev-b";
    AudioOutputEngine e(h, &fake);
    e.volume = volume;
    e.muted = muted;
    auto opened = e.open_stream("wasapi", "default");
    e.commit(std::move(*opened));
    std::vector<float> tone;
    for (int i = 0; i < 48000; ++i) {
      const float v = 0.7f * std::sin(i * 0.05f);
      tone.push_back(v);
      tone.push_back(v * 0.5f);
    }
    e.push_samples(tone);
    std::vector<audio_meter::MeterPayload> snaps;
    std::vector<std::int16_t> buf(2 * 441);
    for (int i = 0; i < 100; ++i) {
      fake.last_stream()->render(buf.data(), buf.size());
      if (i % 3 == 0) snaps.push_back(h.snapshot_and_reset_interval());
    }
    return snaps;
  };
  auto reference = run(100, false);
  for (auto [volume, muted] : {std::pair{0u, false}, std::pair{100u, true}, std::pair{37u, false}}) {
    auto other = run(volume, muted);
    ASSERT_EQ(other.size(), reference.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(other[i].l, reference[i].l);
      EXPECT_EQ(other[i].r, reference[i].r);
      EXPECT_EQ(other[i].corr, reference[i].corr);
      EXPECT_EQ(other[i].lufs, reference[i].lufs);
      EXPECT_EQ(other[i].lufs_integrated, reference[i].lufs_integrated);
      EXPECT_EQ(other[i].sl, reference[i].sl);
    }
  }
}

TEST_F(EngineTest, EmptyRingGivesSilenceAndFeedsZeros) {
  auto& s = open("Studio A");
  engine.push_samples(std::vector<float>(200, 0.25f));  // 100 frames, then underrun
  auto out = s.render_f32(1024);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(out[i], 0.25f);
  for (std::size_t i = 200; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
  // 512 frames reached the meters: 20 goniometer points, the last ones silent.
  auto p = hub.snapshot_and_reset_interval();
  EXPECT_EQ(p.sl.size(), 20u);
  EXPECT_EQ(p.sl.front(), 0.25f);
  EXPECT_EQ(p.sl.back(), 0.0f);
}

TEST_F(EngineTest, OutOfRangeSamplesAreLimited) {
  auto& s = open("Studio A");
  engine.push_samples(std::vector<float>{1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f});
  auto out = s.render_f32(4);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.25f}));
}

// The device's clock reaches the writers: a sample appended now is heard after what the
// device still has queued plus the ring.
TEST_F(EngineTest, OutputDelayFollowsTheDeviceTimingAndTheRing) {
  using namespace std::chrono;
  EXPECT_EQ(engine.output_delay(), nanoseconds(0));  // no device buffer yet
  auto& s = open("Studio A");
  s.timing.delay = milliseconds(80);
  s.render_f32(2 * 480);  // 10 ms, heard from 80 ms on: the device is busy for 90 ms
  engine.push_samples(ramp(4800));  // 100 ms in the ring
  auto d = duration_cast<milliseconds>(engine.output_delay()).count();
  EXPECT_GE(d, 185);
  EXPECT_LE(d, 190);
  EXPECT_LE(duration_cast<milliseconds>(engine.device_delay()).count(), 90);
  // Without timing the next buffer goes right after what was queued.
  s.timing.delay = nanoseconds(-1);
  s.render_f32(2 * 480);
  d = duration_cast<milliseconds>(engine.output_delay()).count();
  EXPECT_GE(d, 185);
  EXPECT_LE(d, 190);
}

// A flushed or woken stream starts a new timeline: its next reading is taken as it is, and
// until one comes the device holds only the buffer just given.
TEST_F(EngineTest, ARestartedStreamTakesItsNextReadingAsItIs) {
  using namespace std::chrono;
  auto& s = open("Studio A");
  s.timing.delay = milliseconds(80);
  s.render_f32(2 * 480);
  s.timing.delay = milliseconds(20);  // smoothed: one reading moves the clock by 1/32 only
  s.render_f32(2 * 480);
  EXPECT_GE(duration_cast<milliseconds>(engine.device_delay()).count(), 85);
  s.timing.restarts = 1;
  s.render_f32(2 * 480);
  auto d = duration_cast<milliseconds>(engine.device_delay()).count();
  EXPECT_GE(d, 25);
  EXPECT_LE(d, 30);
  s.timing.restarts = 2;
  s.timing.delay = nanoseconds(-1);
  s.render_f32(2 * 480);
  EXPECT_LE(duration_cast<milliseconds>(engine.device_delay()).count(), 10);
}

// A programme's start where the device has queued only silence takes the place of that
// queue, once the ring holds enough to refill a whole queue behind it; a device still playing
// sound, a ring that fills too slowly or a host that cannot drop its queue play it behind
// what is queued, as before. Nothing of the programme is skipped in any case.
TEST_F(EngineTest, AProgrammeStartReplacesAQueueOfSilenceOnlyWhenItCan) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    bool device_has_sound;   // the device still plays sound of its own
    std::size_t ring_frames; // the programme's first frames in the ring
    bool host_can_replace;
    bool replaced;           // the first buffer is heard in place of the queue
    bool held;               // the first buffer waits (silence) for more of the programme
  };
  const Case cases[] = {
      {"queue of silence, a full queue in the ring", false, 12000, true, true, false},
      {"device still playing", true, 12000, true, false, false},
      {"too little in the ring", false, 2400, true, false, true},
      {"host cannot drop its queue", false, 12000, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost case_host;
    case_host.list = host.list;
    case_host.default_id = "dev-a";
    audio_meter::LevelmeterHub case_hub;
    AudioOutputEngine e{case_hub, &case_host};
    auto opened = e.open_stream("wasapi", "Studio A");
    ASSERT_TRUE(opened);
    e.commit(std::move(*opened));
    auto& s = *case_host.last_stream();
    bool replace = false;
    s.timing.delay = milliseconds(140);  // a 150 ms queue
    if (c.device_has_sound) e.push_samples(ramp(480, 100000));
    for (int i = 0; i < 3; ++i) s.render_f32(2 * 480);
    if (c.host_can_replace) s.timing.replace_queue = &replace;
    e.begin_programme();
    e.push_samples(ramp(c.ring_frames));
    auto out = s.render_f32(2 * 480);
    EXPECT_EQ(replace, c.replaced);
    if (c.held) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(e.buffered(), 2 * c.ring_frames) << "the start was taken while waiting";
      std::this_thread::sleep_for(audio_output::kStartHold + milliseconds(5));
      out = s.render_f32(2 * 480);
      EXPECT_FALSE(replace);
    }
    // The programme from its first frame on.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 1.0f / 131072.0f);
    EXPECT_EQ(e.buffered(), 2 * (c.ring_frames - 480));
    if (c.replaced) EXPECT_LE(duration_cast<milliseconds>(e.device_delay()).count(), 10);
    else EXPECT_GE(duration_cast<milliseconds>(e.device_delay()).count(), 140);
    s.timing.replace_queue = nullptr;
  }
}

// Only silence for half a second: the stream may sleep, once the meters read what they would
// after playing silence on. Any append wakes it and plays at once; so does wake(). Clearing
// the ring also drops what the device still holds.
TEST_F(EngineTest, AnIdleStreamSleepsUntilSoundArrives) {
  auto& s = open("Studio A");
  std::vector<float> loud(2 * 4800);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 2 ? 0.5f : -0.5f;
  engine.push_samples(loud);
  s.render_f32(2 * 4800);
  EXPECT_GT(hub.snapshot_and_reset_interval().lufs, -10.0);
  for (int i = 0; i < 24; ++i) {  // 480 ms of silence: still awake
    s.render_f32(2 * 960);
    ASSERT_FALSE(s.asleep()) << i;
  }
  // A block of sound in between starts the count again.
  engine.push_samples(std::vector<float>(2 * 480, 0.5f));
  s.render_f32(2 * 960);
  hub.snapshot_and_reset_interval();
  for (int i = 0; i < 24; ++i) s.render_f32(2 * 960);
  EXPECT_FALSE(s.asleep());
  s.render_f32(2 * 960);
  s.render_f32(2 * 960);
  EXPECT_TRUE(s.asleep());
  EXPECT_TRUE(engine.sleeping());
  EXPECT_FALSE(s.render(std::vector<float>(2 * 960).data(), 2 * 960));
  auto p = hub.snapshot_and_reset_interval();
  EXPECT_EQ(p.lufs, -120.0);
  EXPECT_EQ(p.l, 0.0f);
  for (float v : p.sl) EXPECT_EQ(v, 0.0f);

  engine.push_samples(ramp(480));
  EXPECT_FALSE(s.asleep());
  EXPECT_FALSE(engine.sleeping());
  EXPECT_EQ(s.wakes.load(), 1);
  auto out = s.render_f32(2 * 480);
  EXPECT_EQ(out[2 * 479], 479.0f / 131072.0f);
  engine.push_samples(ramp(480));  // awake: nothing to wake
  EXPECT_EQ(s.wakes.load(), 1);

  for (int i = 0; i < 26; ++i) s.render_f32(2 * 960);
  ASSERT_TRUE(s.asleep());
  engine.wake();
  EXPECT_FALSE(s.asleep());
  EXPECT_EQ(s.wakes.load(), 2);

  engine.push_samples(ramp(480));
  engine.clear_buffer();
  EXPECT_EQ(engine.buffered(), 0u);
  EXPECT_EQ(s.flushes.load(), 1);
}

// What the output path lost is counted, and logged at most once a second.
TEST_F(EngineTest, LossesAreCountedAndReportedAtMostOncePerSecond) {
  test_support::ScopedCapture capture;
  auto& s = open("Studio A");
  s.timing.underflows = 3;
  s.timing.stalled = std::chrono::milliseconds(12);
  s.render_f32(64);
  engine.push_samples(std::vector<float>(95000, 0.0f));
  engine.push_samples(std::vector<float>(2000, 0.0f));  // 1000 over: an overflow
  engine.note_late_block(960);
  const auto c = engine.counters();
  EXPECT_EQ(c.underflows, 3u);
  EXPECT_EQ(engine.stalled(), std::chrono::milliseconds(12));
  EXPECT_EQ(c.overflows, 1u);
  EXPECT_EQ(c.overflow_samples, 1000u);
  EXPECT_EQ(c.late_blocks, 1u);
  EXPECT_EQ(c.late_samples, 960u);
  engine.note_late_block(96);
  std::vector<std::string> reports;
  for (const auto& l : capture.sink().lines())
    if (l.logger == "audio_output" && l.text.starts_with("audio output lost sound")) reports.push_back(l.text);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "audio output lost sound: 3 underflows of the sound server (12.0 ms stood still), 0 ring overflows "
            "(0.0 ms dropped), 0 late blocks (0.0 ms dropped)");
  // Underflows are counted from the stream's own running total.
  s.timing.underflows = 5;
  s.timing.stalled = std::chrono::milliseconds(20);
  s.render_f32(64);
  EXPECT_EQ(engine.counters().underflows, 5u);
  EXPECT_EQ(engine.stalled(), std::chrono::milliseconds(20));
}

TEST_F(EngineTest, DropOldestTakesWholeFramesFromTheFront) {
  engine.push_samples(ramp(100));
  EXPECT_EQ(engine.drop_oldest(41), 40u);
  EXPECT_EQ(engine.buffered(), 160u);
  EXPECT_EQ(open("Studio A").render_f32(2)[0], 20.0f / 131072.0f);
  EXPECT_EQ(engine.drop_oldest(1000), 158u);
}

// Writers keep appending across the storage's wrap while the reader takes small buffers:
// every frame comes out once, in order.
TEST_F(EngineTest, RingWrapsWithoutLosingOrder) {
  auto& s = open("Studio A");
  std::size_t next_in = 0, next_out = 0;
  for (int round = 0; round < 400; ++round) {
    engine.push_samples(ramp(1000, next_in % 130000));  // the ramp stays below full scale
    next_in += 1000;
    auto out = s.render_f32(2 * 1000);
    for (std::size_t f = 0; f < 1000; ++f, ++next_out)
      ASSERT_EQ(out[2 * f], static_cast<float>(next_out % 130000) / 131072.0f) << round;
  }
}

TEST(SampleConversion, IntegerFormatsSaturateAndTruncate) {
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 0.99999f, -0.00002f, 0.0f,
                                 std::numeric_limits<float>::quiet_NaN(), 3.0f, -3.0f};
  std::vector<std::int16_t> s16(in.size());
  audio_output::convert_samples(in, SampleFormat::i16, s16.data());
  EXPECT_EQ(s16, (std::vector<std::int16_t>{32767, -32768, 16384, -16384, 32767, 0, 0, 0, 32767, -32768}));
  std::vector<std::int32_t> s32(in.size());
  audio_output::convert_samples(in, SampleFormat::i32, s32.data());
  const auto max = std::numeric_limits<std::int32_t>::max(), min = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(s32, (std::vector<std::int32_t>{max, min, 1073741824, -1073741824,
                                            static_cast<std::int32_t>(0.99999f * 2147483648.0f), -42949, 0, 0, max, min}));
  std::vector<float> f32(in.size());
  audio_output::convert_samples(std::span(in).first(7), SampleFormat::f32, f32.data());
  EXPECT_EQ(std::memcmp(f32.data(), in.data(), 7 * sizeof(float)), 0);
}

TEST_F(EngineTest, IntegerDevicesReceiveConvertedSamples) {
  auto& s32 = open("Thirty-two");
  engine.push_samples(std::vector<float>{1.0f, -1.0f});
  std::vector<std::int32_t> out32(2);
  s32.render(out32.data(), 2);
  EXPECT_EQ(out32, (std::vector<std::int32_t>{2147483647, -2147483648}));
  auto opened = engine.open_stream("wasapi", "Studio B");  // i16 at 44.1 kHz
  ASSERT_TRUE(opened);
  engine.commit(std::move(*opened));
  EXPECT_EQ(engine.device_rate.load(), 44100u);
  EXPECT_EQ(host.streams().size(), 1u);  // the previous stream stopped at commit
}

TEST_F(EngineTest, ChannelPlacementOnOneTwoAndEightChannels) {
  struct Case {
    const char* device;
    std::size_t channels;
  };
  for (auto c : {Case{"Mono", 1}, Case{"Studio A", 2}, Case{"Eight", 8}}) {
    auto& s = open(c.device);
    engine.push_samples(std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f});
    auto out = s.render_f32(2 * c.channels);
    for (std::size_t f = 0; f < 2; ++f) {
      EXPECT_EQ(out[f * c.channels], 0.5f) << c.device;
      for (std::size_t ch = 1; ch < c.channels; ++ch)
        EXPECT_EQ(out[f * c.channels + ch], ch == 1 ? -0.25f : 0.0f) << c.device << " channel " << ch;
    }
  }
}

TEST_F(EngineTest, TrailingPartialFrameStaysSilent) {
  auto& s = open("Studio A");
  engine.push_samples(std::vector<float>(10, 0.5f));
  auto out = s.render_f32(5);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(engine.buffered(), 6u);
}

TEST_F(EngineTest, RateConversionInterpolatesAndCarriesPosition) {
  host.list.push_back({"dev-32k", "Half", {2, 32000, SampleFormat::f32}});
  auto& s = open("Half");
  EXPECT_EQ(engine.device_rate.load(), 32000u);
  engine.push_samples(ramp(30));
  // step 1.5: the stream starts between two silent frames (ring positions -2 and -1), so
  // output frame j lies at ring position 1.5 j - 2; frames 0 and 1 touch only silence and
  // frame 0, whose value is 0.
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    auto part = s.render_f32(2 * 3);  // three frames per buffer: the position carries over
    out.insert(out.end(), part.begin(), part.end());
  }
  auto at = [](double pos) { return static_cast<float>(pos) / 131072.0f; };
  EXPECT_EQ(out[0], 0.0f);  // the first frame of a stream is silent
  EXPECT_EQ(out[2], 0.0f);
  for (std::size_t j = 2; j < 12; ++j) {
    const double pos = 1.5 * j - 2.0;
    EXPECT_NEAR(out[2 * j], at(pos), 1e-9) << j;
    EXPECT_NEAR(out[2 * j + 1], -at(pos), 1e-9) << j;
  }
}

TEST_F(EngineTest, At44100OneSecondConsumesAbout48000Frames) {
  host.list.push_back({"dev-44", "CD", {2, 44100, SampleFormat::f32}});
  auto& s = open("CD");
  engine.push_samples(std::vector<float>(96000, 0.1f));
  std::size_t before = engine.buffered();
  for (int i = 0; i < 100; ++i) s.render_f32(2 * 441);
  const std::size_t consumed_frames = (before - engine.buffered()) / 2;
  EXPECT_NEAR(static_cast<double>(consumed_frames), 48000.0, 2.0);
}

TEST_F(EngineTest, OpenStreamChoosesAndReportsTheDevice) {
  test_support::ScopedCapture capture;
  struct Case {
    std::string requested;
    std::string device_name;
    bool fell_back;
  };
  for (const auto& c : {Case{"", "Studio A", false}, Case{"default", "Studio A", false},
                        Case{"Studio B", "Studio B", false}, Case{"studio b", "Studio A", true},
                        Case{"Nowhere", "Studio A", true}}) {
    capture.sink().clear();
    auto opened = engine.open_stream("anything but asio", c.requested);
    ASSERT_TRUE(opened) << c.requested;
    EXPECT_EQ(opened->driver, "wasapi");
    EXPECT_EQ(opened->device, c.device_name) << c.requested;
    EXPECT_EQ(capture.sink().contains("Audio device '" + c.requested + "' not found, falling back to default device"),
              c.fell_back)
        << c.requested;
  }
  EXPECT_EQ(engine.device(), "default");  // open_stream touches no field
}

TEST_F(EngineTest, OpenStreamSkipsDevicesWithoutOutputAndTakesTheFirstOfEqualNames) {
  host.list.insert(host.list.begin(), {"dev-in", "Studio B", {2, 96000, SampleFormat::f32}, false});
  host.list.push_back({"dev-b2", "Studio B", {2, 22050, SampleFormat::f32}});
  auto opened = engine.open_stream("wasapi", "Studio B");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->rate, 44100u);
}

TEST_F(EngineTest, OpenStreamFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::string host_label, device, error;
  };
  const std::vector<Case> cases = {
      {"asio", [](FakeAudioHost&) {}, "asio", "default", "ASIO is only supported on Windows"},
      {"no default", [](FakeAudioHost& h) { h.default_id.reset(); }, "wasapi", "", "no default audio output device found"},
      {"no fallback", [](FakeAudioHost& h) { h.default_id.reset(); }, "wasapi", "Nowhere",
       "no audio output device found (requested 'Nowhere')"},
      {"unreadable list", [](FakeAudioHost& h) { h.list_fails = true; h.default_id.reset(); }, "wasapi", "Studio B",
       "no audio output device found (requested 'Studio B')"},
      {"config", [](FakeAudioHost& h) { h.list[0].config_fails = true; }, "wasapi", "default",
       "failed to get default output config: config unreadable"},
      {"format", [](FakeAudioHost& h) { h.list[0].config.format = SampleFormat::u8; }, "wasapi", "default",
       "failed to build audio output stream: unsupported sample format: u8"},
      {"build", [](FakeAudioHost& h) { h.build_error = "no memory"; }, "wasapi", "default",
       "failed to build audio output stream: no memory"},
      {"start", [](FakeAudioHost& h) { h.start_error = "device busy"; }, "wasapi", "default",
       "failed to start audio output stream: device busy"},
  };
  for (const auto& c : cases) {
    FakeAudioHost h;
    h.list = host.list;
    h.default_id = "dev-a";
    c.setup(h);
    audio_meter::LevelmeterHub mh;
    AudioOutputEngine e(mh, &h);
    auto opened = e.open_stream(c.host_label, c.device);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    EXPECT_TRUE(h.streams().empty()) << c.name;  // a stream that failed to start is discarded
  }
}

TEST_F(EngineTest, UnreadableNameReportsTheRequestedText) {
  host.list[0].name.reset();
  auto opened = engine.open_stream("wasapi", "default");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->device, "default");
}

TEST_F(EngineTest, CreateOpensTheDefaultDeviceOrCarriesOnWithout) {
  auto& e = AudioOutputEngine::create(hub, &host);
  EXPECT_TRUE(e.has_stream());
  EXPECT_EQ(e.device(), "Studio A");
  EXPECT_EQ(e.driver(), "wasapi");

  test_support::ScopedCapture capture;
  FakeAudioHost empty;
  auto& without = AudioOutputEngine::create(hub, &empty);
  EXPECT_FALSE(without.has_stream());
  EXPECT_EQ(without.device(), "default");
  EXPECT_EQ(without.device_rate.load(), 48000u);
  EXPECT_TRUE(capture.sink().contains("initial audio output failed: no default audio output device found"));
}

// Polls `done` for up to two seconds (the follower works on its own thread).
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(EngineTest, DeviceLossPlaysOnTheDefaultAndReturnsWithTheDevice) {
  test_support::ScopedCapture capture;
  auto* s = &open("Studio B");
  engine.push_samples(std::vector<float>(2 * 4410, 0.5f));
  std::vector<std::int16_t> buf(2 * 441);
  s->render(buf.data(), buf.size());
  EXPECT_GT(hub.snapshot_and_reset_interval().l, 0.4f);

  host.remove_device("dev-b");
  EXPECT_TRUE(capture.sink().contains("FakeAudio audio output error: the requested device is no longer available"));
  ASSERT_TRUE(eventually([&] { return engine.device() == "Studio A"; }));
  s = host.last_stream();
  EXPECT_EQ(s->device(), "dev-a");
  EXPECT_TRUE(s->running());
  EXPECT_EQ(host.streams().size(), 1u);  // the lost stream is gone
  EXPECT_EQ(engine.device_rate.load(), 48000u);
  EXPECT_EQ(engine.chosen_device(), "Studio B");
  EXPECT_TRUE(engine.on_stand_in());
  EXPECT_FALSE(engine.stream_lost());
  EXPECT_EQ(engine.get_current_config().device_id, "Studio A");
  // The programme plays on there, and the meters go on measuring it.
  auto out = s->render_f32(2 * 480);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_GT(hub.snapshot_and_reset_interval().l, 0.4f);

  host.add_device({"dev-b", "Studio B", {2, 44100, SampleFormat::i16}});
  ASSERT_TRUE(eventually([&] { return engine.device() == "Studio B"; }));
  s = host.last_stream();
  EXPECT_EQ(s->device(), "dev-b");
  EXPECT_TRUE(s->running());
  EXPECT_EQ(host.streams().size(), 1u);
  EXPECT_EQ(engine.device_rate.load(), 44100u);
  EXPECT_FALSE(engine.on_stand_in());
  EXPECT_EQ(engine.chosen_device(), "Studio B");
}

TEST_F(EngineTest, LossOfTheDefaultDeviceTakesTheNewDefault) {
  open("default");
  ASSERT_EQ(engine.device(), "Studio A");
  host.default_id = "dev-8";  // what the server names next once dev-a is gone
  host.remove_device("dev-a");
  ASSERT_TRUE(eventually([&] { return engine.device() == "Eight"; }));
  EXPECT_EQ(engine.chosen_device(), "default");
  EXPECT_FALSE(engine.on_stand_in());
  EXPECT_TRUE(host.last_stream()->running());
}

TEST_F(EngineTest, WithNoDeviceLeftTheEngineWaitsForOne) {
  test_support::ScopedCapture capture;
  open("Studio B");
  host.default_id = "dev-none";
  host.remove_device("dev-b");
  ASSERT_TRUE(eventually([&] { return capture.sink().contains("audio output cannot follow the device"); }));
  std::this_thread::sleep_for(3 * audio_output::kDeviceCheck);
  EXPECT_TRUE(engine.stream_lost());
  EXPECT_EQ(host.builds.load(), 1);
  // Said once, not at every look.
  const auto lines = capture.sink().lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.text.find("cannot follow") != std::string::npos; }),
            1);
  host.add_device({"dev-none", "Spare", {2, 48000, SampleFormat::f32}});
  ASSERT_TRUE(eventually([&] { return engine.device() == "Spare"; }));
  EXPECT_TRUE(engine.on_stand_in());
  EXPECT_EQ(engine.chosen_device(), "Studio B");
}

}  // namespace
