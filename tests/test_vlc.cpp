// The LibVLC player with real parts: files made by sox and ffmpeg, the real output engine on
// the PulseAudio null sink, LibVLC decoding them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio_meter.hpp"
#include "audio_output.hpp"
#include "support/media.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "udp_source.hpp"
#include "vlc.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// ── without a media ──

TEST(VlcPluginPath, FirstExistingCandidateAsWritten) {
  // The folders are created from the lowest rank to the highest, so each new one must win over
  // those already there: ../Frameworks/plugins, then ../plugins, then plugins beside the program.
  // The expected paths keep their "..", because the answer is not normalised.
  TempDir dir;
  auto exe = dir.path() / "app" / "bin" / "sorvanta-player";
  fs::create_directories(exe.parent_path());
  EXPECT_EQ(vlc::vlc_plugin_path(exe), std::nullopt);

  fs::create_directories(dir.path() / "app" / "Frameworks" / "plugins");
  EXPECT_EQ(vlc::vlc_plugin_path(exe), exe.parent_path() / ".." / "Frameworks" / "plugins");
  fs::create_directories(dir.path() / "app" / "plugins");
  EXPECT_EQ(vlc::vlc_plugin_path(exe), exe.parent_path() / ".." / "plugins");
  fs::create_directories(dir.path() / "app" / "bin" / "plugins");
  EXPECT_EQ(vlc::vlc_plugin_path(exe), exe.parent_path() / "plugins");

  // A file of that name is not a folder.
  auto other = dir.path() / "other" / "prog";
  fs::create_directories(other.parent_path());
  test_support::write_file(other.parent_path() / "plugins", "x");
  EXPECT_EQ(vlc::vlc_plugin_path(other), std::nullopt);
}

TEST(VlcText, InvalidUtf8IsReplaced) {
  // Each pair is input and expected output. A sequence cut short gives one U+FFFD, while the
  // surrogate's three bytes give three. "a\xFF" and "b" are separate literals because a hex escape
  // would otherwise swallow the b.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vlc::utf8_lossy(in), out);
}

// Turns plain arguments into the va_list that the callback takes.
void log_through(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlc::vlc_log_callback(nullptr, level, nullptr, format, args);
  va_end(args);
}

TEST(VlcLog, FormatTextIsLoggedAsItIsAndOnlyBelowWarning) {
  test_support::ScopedCapture capture;
  // The conversions must come out unexpanded: the expected line still holds %s, %d and even %n, so
  // the arguments are not used.
  log_through(0, "decoder %s at %d%% %n", "x", 5);
  log_through(2, "notice {} \xFF");
  // Levels 3 and 4 and the null format must leave no line, so five calls give two lines.
  log_through(3, "a warning");
  log_through(4, "an error");
  log_through(1, nullptr);
  auto lines = capture.sink().lines();
  std::vector<std::string> vlc_lines;
  // The capture can also hold lines from other loggers; just those named "vlc" count.
  for (const auto& l : lines)
    if (l.logger == "vlc") {
      EXPECT_EQ(l.level, spdlog::level::debug);
      vlc_lines.push_back(l.text);
    }
  ASSERT_EQ(vlc_lines.size(), 2u);
  EXPECT_EQ(vlc_lines[0], "[LibVLC lvl=0] decoder %s at %d%% %n");
  EXPECT_EQ(vlc_lines[1], "[LibVLC lvl=2] notice {} \xEF\xBF\xBD");
}

TEST(VlcAudioCallbacks, FormatIsForced) {
  // The fifth byte keeps the terminator, as the callback's format is four characters long.
  char format[5] = "xxxx";
  unsigned rate = 44100, channels = 6;
  void* opaque = nullptr;
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, nullptr, &channels), -1);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, nullptr, &rate, &channels), -1);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, &rate, nullptr), -1);
  // The three refused calls must not have changed a value, even where just one pointer was null.
  EXPECT_EQ(std::string(format), "xxxx");
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, &rate, &channels), 0);
  EXPECT_EQ(std::string(format, 4), "S16N");
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 2u);
}

TEST(VlcAudioCallbacks, BlocksBecomeFloatsInTheRing) {
  audio_meter::LevelmeterHub hub;
  // Declared after the hub it refers to, so it is destroyed first.
  audio_output::AudioOutputEngine engine(hub);  // no device: the ring only fills
  vlc::AudioBridgeContext bridge{&engine};
  // Samples are divided by 32768: -32768 gives exactly -1, 16384 gives 0.5, and 32767 stays just
  // under 1.
  const std::int16_t block[] = {-32768, 16384, 0, 32767};
  float out[4];
  vlc::s16_to_float(block, 4, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 32767.0f / 32768.0f);

  // No frames, no bridge and no samples must each leave the ring empty.
  vlc::audio_play_cb(&bridge, block, 0, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_play_cb(nullptr, block, 2, 0);
  vlc::audio_play_cb(&bridge, nullptr, 2, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_play_cb(&bridge, block, 2, 0);  // two stereo frames
  // The callback counts frames and the ring counts samples: 2 frames of 2 channels make 4.
  EXPECT_EQ(engine.buffered(), 4u);
  vlc::audio_flush_cb(&bridge, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_flush_cb(nullptr, 0);
}

// ── with LibVLC and the output engine on the null sink ──

struct Shared {
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine* engine = nullptr;
  std::unique_ptr<vlc::VlcPlayer> player;
  TempDir dir;
  fs::path wav, flac, mp4, garbage;
};

// Built on first use and never deleted, so the engine, the player and the files serve all tests
// until the process ends. If a step throws, the next call starts the set-up again.
Shared& shared() {
  static Shared* s = [] {
    auto* s = new Shared;
    s->engine = &audio_output::AudioOutputEngine::create(s->hub);
    auto p = vlc::VlcPlayer::create(s->hub, *s->engine);
    if (!p) throw std::runtime_error(p.error());
    s->player = std::move(*p);
    s->wav = test_support::make_tone_wav(s->dir.path(), "tone 997.wav", 1.5);
    s->flac = test_support::make_tone_flac(s->dir.path(), "tone.flac", 1.5);
    s->mp4 = test_support::make_video_mp4(s->dir.path(), "pattern.mp4", 2.0, 320, 240);
    s->garbage = s->dir.path() / "broken.mp4";
    std::string noise(64 * 1024, '\0');
    // Fixed arithmetic gives the same noise on every run: byte 0 is 0 and byte 1 is 2654435761 >>
    // 13 cut to its low eight bits, 187.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    test_support::write_file(s->garbage, noise);
    return s;
  }();
  return *s;
}

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last question after the deadline, so a condition met during the final sleep still counts.
  return done();
}

class VlcPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body.
    ASSERT_TRUE(shared().engine->has_stream()) << "no audio output: is PulseAudio running?";
    // The player and engine outlive each test, so playback, aspect ratio, volume and mute are put
    // back before the next one starts.
    player().lock.lock();
    player().stop();
    player().set_aspect_ratio("");
    shared().engine->volume = 100;
    shared().engine->muted = false;
    player().lock.unlock();
  }
  void TearDown() override {
    std::lock_guard lock(player().lock);
    player().stop();
  }
  static vlc::VlcPlayer& player() { return *shared().player; }
  // Takes the lock just for this one query, so polling with wait_for leaves it free between
  // questions; -1 means there is no media player.
  static int state() {
    std::lock_guard lock(player().lock);
    auto* mp = player().media_player();
    return mp ? libvlc_media_player_get_state(mp) : -1;
  }
  static vlc::PlayerStatus status() {
    std::lock_guard lock(player().lock);
    return player().get_status();
  }
  static std::expected<void, std::string> load(const std::string& location, bool autoplay = true) {
    std::lock_guard lock(player().lock);
    return player().load_file(location, autoplay);
  }
  // Runs several player calls under one hold of the lock and returns the result by value.
  template <class F>
  static auto locked(F&& f) {
    std::lock_guard lock(player().lock);
    return f(player());
  }
};

TEST_F(VlcPlayerTest, WavPlaysThroughTheEngineAtItsLevel) {
  shared().engine->volume = 50;
  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  // The recorder gets a head start so that the beginning of the tone is in the recording.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(load(shared().wav.string()).has_value());
  EXPECT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  EXPECT_TRUE(wait_for([] { return state() == vlc::kStateEnded; }, 6s));
  // LibVLC can report the end while the last samples are still on their way to the device.
  std::this_thread::sleep_for(300ms);
  auto samples = recorder.stop();
  // -20 dBFS at volume 50: RMS 0.05. The tone lasts 1.5 s: 72000 frames reached the device.
  auto span = test_support::loud_span(samples, 0.01f);
  ASSERT_TRUE(span.has_value());
  double frames = static_cast<double>(span->last - span->first);
  // The tolerance is 60 ms, or 2880 frames, on the 72000 that 1.5 s at 48 kHz make.
  EXPECT_NEAR(frames, 72000.0, 48000 * 0.06);
  // The level is measured over 24000 frames around the middle, half a second, which keeps the
  // edges of the tone out. Halving the tone's 0.1 gives 0.05, with 5 % allowed either way.
  auto mid = (span->first + span->last) / 2;
  EXPECT_NEAR(test_support::rms(samples, mid - 12000, mid + 12000, 0), 0.05, 0.0025);
  EXPECT_NEAR(test_support::rms(samples, mid - 12000, mid + 12000, 1), 0.05, 0.0025);
}

}  // namespace
