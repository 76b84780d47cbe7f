// The LibVLC player with real parts: files made by sox and ffmpeg, the real output engine on
// the PulseAudio null sink, LibVLC decoding them.

#include <arpa/inet.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "support/fake_audio_host.hpp"
#include "support/media.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "media/queue.hpp"
#include "player/udp_source.hpp"
#include "player/vlc.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// ── without a media ──

TEST(VlcPluginPath, FirstExistingCandidateAsWritten) {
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

void log_through(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlc::vlc_log_callback(nullptr, level, nullptr, format, args);
  va_end(args);
}

TEST(VlcLog, FormatTextIsLoggedAsItIsAndOnlyBelowWarning) {
  test_support::ScopedCapture capture;
  log_through(0, "decoder %s at %d%% %n", "x", 5);
  log_through(2, "notice {} \xFF");
  log_through(3, "a warning");
  log_through(4, "an error");
  log_through(1, nullptr);
  auto lines = capture.sink().lines();
  std::vector<std::string> vlc_lines;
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
  char format[5] = "xxxx";
  unsigned rate = 44100, channels = 6;
  void* opaque = nullptr;
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, nullptr, &channels), -1);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, nullptr, &rate, &channels), -1);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, &rate, nullptr), -1);
  EXPECT_EQ(std::string(format), "xxxx");
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(vlc::audio_format_cb(&opaque, format, &rate, &channels), 0);
  EXPECT_EQ(std::string(format, 4), "S16N");
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 2u);
}

TEST(VlcAudioCallbacks, BlocksBecomeFloatsInTheRing) {
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine(hub);  // no device: the ring only fills
  vlc::AudioBridgeContext bridge{&engine};
  const std::int16_t block[] = {-32768, 16384, 0, 32767};
  float out[4];
  vlc::s16_to_float(block, 4, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 32767.0f / 32768.0f);

  vlc::audio_play_cb(&bridge, block, 0, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_play_cb(nullptr, block, 2, 0);
  vlc::audio_play_cb(&bridge, nullptr, 2, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_play_cb(&bridge, block, 2, 0);  // two stereo frames
  EXPECT_EQ(engine.buffered(), 4u);
  vlc::audio_flush_cb(&bridge, 0);
  EXPECT_EQ(engine.buffered(), 0u);
  vlc::audio_flush_cb(nullptr, 0);
}

// A block is timed by the output delay (here the ring: the device has just been given its
// last buffer): held while it is early and the ring is empty, passed at once in a row of
// blocks, and after the server stood still, the queued sound and then the block's own start
// give way by as long, unless that was during a pause.
TEST(VlcAudioCallbacks, BlocksArePacedByTheirTimeStamps) {
  struct Case {
    const char* name;
    std::int64_t ring_ms;      // queued before the block
    std::int64_t lead_ms;      // the block's time stamp, from now
    std::int64_t stalled_ms;   // how long the server stood still after running dry
    std::int64_t held_min_ms;  // how long the callback holds it
    std::int64_t held_max_ms;
    std::size_t left_in_ring;  // stereo frames that remain of what was queued
    std::size_t skipped;       // stereo frames skipped at the block's start
    bool resumed = false;      // LibVLC resumed from a pause after the server stood still
    bool pulling = true;       // the device has asked for a buffer lately
  };
  const Case cases[] = {
      {"early, ring empty", 0, 150, 0, 140, 400, 0, 0},
      {"early while the ring plays", 100, 200, 0, 0, 15, 4800, 0},
      {"on time", 100, 100, 0, 0, 15, 4800, 0},
      {"late by the clock alone", 100, 30, 0, 0, 15, 4800, 0},
      {"stood still within the tolerance", 100, 85, 15, 0, 15, 4800, 0},
      {"stood still, the ring gives way", 100, 30, 70, 0, 15, 1440, 0},
      {"stood still, the block gives way too", 20, -50, 70, 0, 15, 0, 2400},
      {"stood still during a pause", 100, 30, 70, 0, 15, 4800, 0, true},
      // A device that has not started yet (or stands still) makes no room: the block still
      // goes on at its time stamp, or LibVLC would drop the ones after it as too late (the
      // limits leave room for a loaded machine; holding on for the device took 2.5 s).
      {"due, the ring full and the device not pulling", 600, 40, 0, 30, 500, 28800, 0, false, false},
      {"late, the ring full and the device not pulling", 600, -10, 0, 0, 100, 28800, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeAudioHost host;
    host.list = {{"dev", "Device", {2, 48000, audio_output::SampleFormat::f32}}};
    host.default_id = "dev";
    audio_meter::LevelmeterHub hub;
    audio_output::AudioOutputEngine engine(hub, &host);
    auto opened = engine.open_stream("wasapi", "Device");
    ASSERT_TRUE(opened);
    engine.commit(std::move(*opened));
    auto& stream = *host.last_stream();
    stream.timing.delay = std::chrono::nanoseconds(0);
    stream.timing.underflows = c.stalled_ms > 0 ? 1 : 0;
    stream.timing.stalled = std::chrono::milliseconds(c.stalled_ms);
    if (c.pulling) stream.render_f32(2);
    vlc::AudioBridgeContext bridge{&engine};
    if (c.resumed) vlc::audio_resume_cb(&bridge, 0);
    engine.push_samples(std::vector<float>(static_cast<std::size_t>(c.ring_ms) * 96, 0.25f));
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t pts = libvlc_clock() + c.lead_ms * 1000;
    const std::size_t skip = vlc::pace_block(bridge, pts, 9600);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(held.count(), c.held_min_ms);
    EXPECT_LE(held.count(), c.held_max_ms);
    EXPECT_NEAR(static_cast<double>(engine.buffered() / 2), static_cast<double>(c.left_in_ring), 96.0);
    EXPECT_NEAR(static_cast<double>(skip / 2), static_cast<double>(c.skipped), 96.0);
    const bool corrected = c.left_in_ring < static_cast<std::size_t>(c.ring_ms) * 48 || c.skipped > 0;
    EXPECT_EQ(engine.counters().late_blocks, corrected ? 1u : 0u);
  }
}

// ── with LibVLC and the output engine on the null sink ──

struct Shared {
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine* engine = nullptr;
  std::unique_ptr<vlc::VlcPlayer> player;
  TempDir dir;
  fs::path wav, flac, mp4, garbage;
};

Shared& shared() {
  static Shared* s = [] {
    auto* s = new Shared;
    s->engine = &audio_output::AudioOutputEngine::create(s->hub);
    // As the program's start-up does: nothing plays before the server plays the new stream
    // (a null sink takes up to about 2 s for it).
    s->engine->wait_started(5s);
    auto p = vlc::VlcPlayer::create(s->hub, *s->engine);
    if (!p) throw std::runtime_error(p.error());
    s->player = std::move(*p);
    s->wav = test_support::make_tone_wav(s->dir.path(), "tone 997.wav", 1.5);
    s->flac = test_support::make_tone_flac(s->dir.path(), "tone.flac", 1.5);
    s->mp4 = test_support::make_video_mp4(s->dir.path(), "pattern.mp4", 2.0, 320, 240);
    s->garbage = s->dir.path() / "broken.mp4";
    std::string noise(64 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    test_support::write_file(s->garbage, noise);
    return s;
  }();
  return *s;
}

using test_support::wait_for;

int player_state() {
  auto& p = *shared().player;
  std::lock_guard lock(p.lock);
  auto* mp = p.media_player();
  return mp ? libvlc_media_player_get_state(mp) : -1;
}

class VlcPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shared().engine->has_stream()) << "no audio output: is PulseAudio running?";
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
  static int state() { return player_state(); }
  static vlc::PlayerStatus status() {
    std::lock_guard lock(player().lock);
    return player().get_status();
  }
  static std::expected<void, std::string> load(const std::string& location, bool autoplay = true) {
    std::lock_guard lock(player().lock);
    return player().load_file(location, autoplay);
  }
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
  // A freshly started null sink can sleep for up to its whole latency before it pulls from a
  // new stream; LibVLC would drop the blocks that fall late meanwhile. Wake it with silence
  // and start once the output is pulling.
  shared().engine->push_samples(std::vector<float>(9600, 0.0f));
  EXPECT_TRUE(wait_for([] { return shared().engine->buffered() == 0; }, 5s));
  ASSERT_TRUE(load(shared().wav.string()).has_value());
  EXPECT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  EXPECT_TRUE(wait_for([] { return state() == vlc::kStateEnded; }, 6s));
  std::this_thread::sleep_for(300ms);
  auto samples = recorder.stop();
  // -20 dBFS at volume 50: RMS 0.05. The tone lasts 1.5 s: 72000 frames reached the device.
  auto span = test_support::loud_span(samples, 0.01f);
  ASSERT_TRUE(span.has_value());
  double frames = static_cast<double>(span->last - span->first);
  EXPECT_NEAR(frames, 72000.0, 48000 * 0.06);
  auto mid = (span->first + span->last) / 2;
  EXPECT_NEAR(test_support::rms(samples, mid - 12000, mid + 12000, 0), 0.05, 0.0025);
  EXPECT_NEAR(test_support::rms(samples, mid - 12000, mid + 12000, 1), 0.05, 0.0025);
}


TEST_F(VlcPlayerTest, StatusOfAnAudioOnlyAndAVideoFile) {
  ASSERT_TRUE(load(shared().flac.string()).has_value());
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  EXPECT_TRUE(wait_for([] { return status().time_ms > 0; }));
  auto s = status();
  EXPECT_EQ(s.file_path, shared().flac.string());
  EXPECT_TRUE(s.is_playing);
  EXPECT_FALSE(s.is_stopped);
  EXPECT_FALSE(s.has_video);
  EXPECT_EQ(s.video_width, 0u);
  EXPECT_EQ(s.video_height, 0u);
  EXPECT_NEAR(static_cast<double>(s.duration_ms), 1500.0, 60.0);
  EXPECT_FALSE(s.is_live);
  EXPECT_EQ(s.volume, 100u);
  ASSERT_GE(s.audio_tracks.size(), 2u);
  EXPECT_EQ(s.audio_tracks[0].id, -1);  // LibVLC's entry for switching the sound off
  EXPECT_EQ(std::count_if(s.audio_tracks.begin(), s.audio_tracks.end(), [](auto& t) { return t.selected; }), 1);

  ASSERT_TRUE(load(shared().mp4.string()).has_value());
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  ASSERT_TRUE(wait_for([] { return status().video_width != 0; }));
  s = status();
  EXPECT_TRUE(s.has_video);
  EXPECT_EQ(s.video_width, 320u);
  EXPECT_EQ(s.video_height, 240u);
  ASSERT_GE(s.audio_tracks.size(), 2u);
  EXPECT_EQ(s.audio_tracks[0].id, -1);
  EXPECT_TRUE(s.subtitle_tracks.empty() || s.subtitle_tracks[0].id == -1);
}

TEST_F(VlcPlayerTest, ClampsAreReadBackFromLibVlc) {
  ASSERT_TRUE(load(shared().mp4.string()).has_value());
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  const std::pair<float, float> rates[] = {{0.1f, 0.25f}, {8.0f, 4.0f}, {1.5f, 1.5f}, {std::nanf(""), 0.25f}, {1.0f, 1.0f}};
  for (auto [in, out] : rates) {
    locked([in](vlc::VlcPlayer& p) { p.set_rate(in); });
    EXPECT_FLOAT_EQ(locked([](vlc::VlcPlayer& p) { return libvlc_media_player_get_rate(p.media_player()); }), out) << in;
  }
  locked([](vlc::VlcPlayer& p) { p.seek_time(-100); });
  EXPECT_LT(status().time_ms, 400);
  locked([](vlc::VlcPlayer& p) { p.seek_position(0.5f); });
  EXPECT_TRUE(wait_for([] { return status().position >= 0.45f; }));
  locked([](vlc::VlcPlayer& p) { p.seek_position(-0.5f); });
  EXPECT_TRUE(wait_for([] { return status().position < 0.2f; }));
  locked([](vlc::VlcPlayer& p) { p.set_aspect_ratio("Auto"); });  // handed over as text
  char* aspect = locked([](vlc::VlcPlayer& p) { return libvlc_video_get_aspect_ratio(p.media_player()); });
  ASSERT_NE(aspect, nullptr);
  EXPECT_STREQ(aspect, "Auto");
  libvlc_free(aspect);
  locked([](vlc::VlcPlayer& p) { p.set_aspect_ratio("auto"); });
  aspect = locked([](vlc::VlcPlayer& p) { return libvlc_video_get_aspect_ratio(p.media_player()); });
  EXPECT_EQ(aspect, nullptr);
  EXPECT_EQ(status().aspect_ratio, "auto");
}

TEST_F(VlcPlayerTest, StopSeekAndPlayAfterStopAndAfterTheEnd) {
  ASSERT_TRUE(load(shared().wav.string()).has_value());
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  auto first = player().generation();
  locked([](vlc::VlcPlayer& p) { p.stop(); });
  locked([](vlc::VlcPlayer& p) { p.stop(); });  // twice: only the meters and the ring again
  auto s = status();
  EXPECT_TRUE(s.is_stopped);
  EXPECT_EQ(s.file_path, shared().wav.string());
  EXPECT_EQ(s.time_ms, 0);
  EXPECT_EQ(s.duration_ms, 0);
  EXPECT_TRUE(s.audio_tracks.empty());
  EXPECT_EQ(shared().engine->buffered(), 0u);
  EXPECT_EQ(player().generation(), first);

  // A seek after stop reloads the file (a new generation), starts it and moves it.
  locked([](vlc::VlcPlayer& p) { p.seek_time(1000); });
  EXPECT_EQ(player().generation(), first + 1);
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
  EXPECT_TRUE(wait_for([] { return status().time_ms >= 900; }, 2s)) << status().time_ms;

  // After the end a seek restarts in place: same generation.
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStateEnded; }));
  locked([](vlc::VlcPlayer& p) { p.seek_time(500); });
  EXPECT_EQ(player().generation(), first + 1);
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));

  // Play after stop: reloaded from the start, a new generation.
  locked([](vlc::VlcPlayer& p) { p.stop(); });
  locked([](vlc::VlcPlayer& p) { p.play(); });
  EXPECT_EQ(player().generation(), first + 2);
  EXPECT_TRUE(wait_for([] { return state() == vlc::kStatePlaying; }));
}

// The command-line file begun before the page exists: the page's own load of it takes the
// playback over where it is (a new generation); anything else loads from the start.
TEST_F(VlcPlayerTest, TheFileBegunEarlyIsTakenOverByTheFirstLoadOfIt) {
  const std::string file = shared().flac.string();
  // Where the media player is, right after a load: a fresh one has not got going yet.
  const auto time_ms = [] {
    return locked([](vlc::VlcPlayer& p) { return p.media_player() ? libvlc_media_player_get_time(p.media_player()) : -1; });
  };
  const auto begin = [&] {
    ASSERT_TRUE(locked([&](vlc::VlcPlayer& p) { return p.begin_early(file); }).has_value());
    ASSERT_TRUE(wait_for([&] { return time_ms() >= 300; }));
  };
  begin();
  const auto generation = player().generation();
  ASSERT_TRUE(load(file).has_value());
  EXPECT_GE(time_ms(), 300);
  EXPECT_EQ(state(), vlc::kStatePlaying);
  EXPECT_EQ(player().generation(), generation + 1);
  EXPECT_EQ(status().file_path, file);

  // Only once: a second load of the same file starts it again.
  ASSERT_TRUE(wait_for([&] { return time_ms() >= 400; }));
  ASSERT_TRUE(load(file).has_value());
  EXPECT_LT(time_ms(), 200);

  // A load without autoplay, of another file, or after a stop starts from the beginning.
  struct Case {
    const char* what;
    bool autoplay;
    bool other_file;
    bool stop_first;
  };
  for (const Case& c : {Case{"without autoplay", false, false, false}, Case{"another file", true, true, false},
                        Case{"after a stop", true, false, true}}) {
    SCOPED_TRACE(c.what);
    begin();
    if (c.stop_first) locked([](vlc::VlcPlayer& p) { return p.stop(), 0; });
    ASSERT_TRUE(load(c.other_file ? shared().wav.string() : file, c.autoplay).has_value());
    EXPECT_LT(time_ms(), 200);
  }
}

TEST_F(VlcPlayerTest, LoadErrorsLeaveNoMediaPlayer) {
  ASSERT_TRUE(load(shared().wav.string()).has_value());
  auto before = player().generation();
  auto r = load(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 6");
  EXPECT_EQ(player().media_player(), nullptr);
  EXPECT_EQ(player().generation(), before + 1);
  EXPECT_EQ(status().file_path, shared().wav.string());  // the previous location stays

  const std::pair<const char*, const char*> bad[] = {
      {"UDP://[::1]:5004", "IPv6 addresses are not supported"},
      {" udp://239.1.1.1:0", "the port must be a number from 1 to 65535"},
  };
  for (auto [location, message] : bad) {
    auto e = load(location);
    ASSERT_FALSE(e.has_value()) << location;
    EXPECT_EQ(e.error(), message);
    EXPECT_FALSE(player().is_live());
  }
  // A path with blanks and no "://" is a path; LibVLC fails it later (state 7), not here.
  EXPECT_TRUE(load("/no such/folder/file.wav", false).has_value());
}

// Sends an MPEG-TS stream of a tone with ffmpeg to `url` from the calling thread's namespace.
struct FfmpegSender {
  explicit FfmpegSender(const std::string& url) {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("ffmpeg", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
               "sine=frequency=997:sample_rate=48000:duration=4", "-ac", "2", "-c:a", "mp2", "-f", "mpegts",
               url.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~FfmpegSender() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};


// Plays `address` while ffmpeg sends to `send_url`; the meters must see the tone.
void expect_stream_plays(const std::string& address, const std::string& send_url) {
  auto& p = *shared().player;
  {
    std::lock_guard lock(p.lock);
    auto r = p.load_file(address, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(p.is_live());
  }
  FfmpegSender sender(send_url);
  EXPECT_TRUE(wait_for([] { return player_state() == vlc::kStatePlaying; }, 20s));
  float peak = 0;
  wait_for([&] {
    peak = std::max(peak, shared().hub.snapshot_and_reset_interval().l);
    return peak > 0.05f;
  }, 5s);
  EXPECT_GT(peak, 0.05f);
  std::lock_guard lock(p.lock);
  EXPECT_TRUE(p.get_status().is_live);
  p.stop();
}

TEST_F(VlcPlayerTest, UdpStreamOverLoopbackPlays) {
  auto port = std::to_string(test_support::free_udp_port());
  expect_stream_plays("udp://127.0.0.1:" + port, "udp://127.0.0.1:" + port + "?pkt_size=1316");
}

TEST_F(VlcPlayerTest, UdpMulticastInsideANamespacePlays) {
  auto failure = test_support::run_in_netns([] {
    expect_stream_plays("udp://239.9.9.9:5004", std::string("udp://239.9.9.9:5004?pkt_size=1316&ttl=1&localaddr=") +
                                                    test_support::kNetnsAddressA);
  });
  ASSERT_FALSE(failure.has_value()) << *failure;
}

// A name server that takes every question and never answers: 127.0.0.1:53 of the calling
// thread's own network namespace, made the resolver's only server by a resolv.conf mounted
// over the system's in a private mount namespace of that thread (as `ip netns exec` does).
// Threads started from the calling thread afterwards (LibVLC's, the lookups') share both.
struct SilentNameServer {
  explicit SilentNameServer(const fs::path& dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    auto conf = dir / "resolv.conf";
    test_support::write_file(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return;
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ready = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ready = false;
};

struct QuietQueueHost : queue::QueueHost {
  bool looping() override { return false; }
  std::string default_aspect() override { return ""; }
  void list_changed(const queue::QueueView&) override {}
  void entry_started() override {}
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Names in udp:// entries are never looked up on the queue's thread or under the player
// lock: with a name server that never answers, a list of three such entries opens at once,
// the player stays free meanwhile, the entry fails after the lookup's deadline, and moving
// on or stopping waits for nothing.
TEST_F(VlcPlayerTest, UdpNamesAreLookedUpOffTheCallersThread) {
  auto failure = test_support::run_in_netns([] {
    SilentNameServer dns(shared().dir.path());
    ASSERT_TRUE(dns.ready) << "could not set up the silent name server";
    auto list = shared().dir.path() / "names.m3u";
    test_support::write_file(list, "#EXTM3U\nudp://@silent-one.example:5004\nudp://@silent-two.example:5004\n"
                                   "udp://@silent-three.example:5004\n");
    QuietQueueHost host;
    queue::PlayQueue q(player().lock, player(), host);

    queue::OpenResult opened;
    const auto opened_at = std::chrono::steady_clock::now();
    auto open_took = timed([&] { opened = q.open(list.string(), true); });
    EXPECT_TRUE(opened.has_value()) << opened.error().diagnostic();
    EXPECT_LT(open_took, 1s) << "opening the list waited on the name server";

    // While the name is asked for, the player lock is free: status reads answer at once.
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < 20; ++i) {
      longest = std::max(longest, timed([] { (void)status(); }));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(longest, 200ms);

    // The lookup gives up at its deadline and LibVLC reports the entry as failed (an error,
    // or an end without ever playing, which the status publisher takes as a failure).
    auto finished = [] { return state() == vlc::kStateError || state() == vlc::kStateEnded; };
    wait_for(finished, 15s);
    const auto failed_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_at);
    EXPECT_TRUE(finished()) << state();
    EXPECT_GE(failed_after, udp_url::kLookupDeadline - 500ms);
    EXPECT_LT(failed_after, udp_url::kLookupDeadline + 3s);

    // Moving on (as the status publisher does) starts the next entry's lookup without waiting.
    auto next_took = timed([&] { EXPECT_TRUE(q.on_finished(true)); });
    EXPECT_LT(next_took, 1s);
    auto view = q.view();
    ASSERT_EQ(view.items.size(), 3u);
    EXPECT_TRUE(view.items[0].unavailable);
    EXPECT_EQ(status().file_path, "udp://@silent-two.example:5004");

    // Stop cuts the running lookup short.
    auto stop_took = timed([] { locked([](vlc::VlcPlayer& p) { p.stop(); }); });
    EXPECT_LT(stop_took, 1s);
  });
  ASSERT_FALSE(failure.has_value()) << *failure;
}

// Marker tones at the very start and the very end of a programme must both come out whole,
// also when the end is acted on at once (the ring is emptied by the next load or a stop).
TEST_F(VlcPlayerTest, MarkerTonesAtStartAndEndAreNotLost) {
  auto file = shared().dir.path() / "markers.wav";
  ASSERT_TRUE(test_support::run_quiet("sox -n -r 48000 -b 16 -c 2 '" + file.string() +
                                      "' synth 0.1 sine 1000 gain -6 : synth 2.8 sine 1000 gain -120 :"
                                      " synth 0.1 sine 1000 gain -6"));
  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(load(file.string()).has_value());
  ASSERT_TRUE(wait_for([] { return state() == vlc::kStateEnded; }, 8s));
  locked([](vlc::VlcPlayer& p) { p.stop(); });  // what a Loop restart or the next entry does
  std::this_thread::sleep_for(200ms);
  auto samples = recorder.stop();
  auto start = test_support::loud_span(samples, 0.05f);
  ASSERT_TRUE(start.has_value());
  // The first burst: from its first loud sample up to the silence after it.
  std::size_t first_end = start->first;
  while (first_end < start->last && test_support::rms(samples, first_end, first_end + 240) > 0.05) first_end += 240;
  std::size_t last_begin = start->last;
  while (last_begin > first_end && test_support::rms(samples, last_begin - 240, last_begin) > 0.05) last_begin -= 240;
  EXPECT_NEAR(static_cast<double>(first_end - start->first), 4800.0, 480.0) << "start marker";
  EXPECT_NEAR(static_cast<double>(start->last - last_begin), 4800.0, 480.0) << "end marker";
}

}  // namespace
