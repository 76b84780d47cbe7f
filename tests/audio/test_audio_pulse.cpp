// The output engine on a real PulseAudio daemon (started by scripts/lib/services.sh): null
// sinks at several rates, formats and channel counts, recorded from their monitors and
// compared for amplitude, placement and rate; a sink unloaded while playing; the device list;
// a long file through LibVLC and the engine while every core is kept busy.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "audio/audio_routing.hpp"
#include "audio/realtime.hpp"
#include "support/counter_signal.hpp"
#include "support/support.hpp"
#include "player/vlc.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using audio_output::AudioOutputEngine;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Playback streams of this process on the server (other test programs may play too).
int own_sink_inputs() {
  const std::string mark = fmt::format("application.process.id = \"{}\"", ::getpid());
  const std::string all = run("pactl list sink-inputs");
  int n = 0;
  for (auto at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) ++n;
  return n;
}

// This process's playback stream on `sink`: none, or whether it is corked on the server.
std::optional<bool> own_sink_input_on(const std::string& sink) {
  std::string index;
  const std::string sinks = run("pactl list short sinks");
  for (std::size_t at = 0; at < sinks.size();) {
    const auto end = std::min(sinks.find('\n', at), sinks.size());
    const std::string line = sinks.substr(at, end - at);
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, sink.size() + 1, sink + "\t") == 0) index = line.substr(0, tab);
    at = end + 1;
  }
  const std::string mark = fmt::format("application.process.id = \"{}\"", ::getpid());
  const std::string all = run("pactl list sink-inputs");
  for (std::size_t begin = all.find("Sink Input #"); begin != std::string::npos;) {
    const auto next = all.find("Sink Input #", begin + 1);
    const std::string block = all.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    if (block.contains(mark) && block.contains("\tSink: " + index + "\n")) return block.contains("Corked: yes");
    begin = next;
  }
  return std::nullopt;
}

// Whether this process's playback stream on `sink` is corked on the server.
bool own_sink_input_corked(const std::string& sink) { return own_sink_input_on(sink).value_or(false); }

// `frames` numbered frames of the counter signal from `first` on, as the ring holds them.
std::vector<float> counter_frames(std::uint32_t first, std::uint32_t frames) {
  std::vector<float> out;
  out.reserve(2 * frames);
  for (std::uint32_t f = first; f < first + frames; ++f) {
    std::int16_t l, r;
    test_support::counter_signal::frame_samples(f, l, r);
    out.push_back(static_cast<float>(l) / 32768.0f);
    out.push_back(static_cast<float>(r) / 32768.0f);
  }
  return out;
}

bool server_available() { return std::getenv("PULSE_SERVER") && ::system("pactl info >/dev/null 2>&1") == 0; }

// A null sink for the scope of a test.
class NullSink {
 public:
  NullSink(std::string name, std::uint32_t rate, std::string format, int channels)
      : name_(std::move(name)), description_("Sorvanta " + name_), rate_(rate), channels_(channels) {
    // The description holds a space: PulseAudio wants the whole property list quoted.
    auto out = run(fmt::format(R"(pactl load-module module-null-sink sink_name={} rate={} format={} channels={} )"
                               R"("sink_properties='device.description=\"{}\"'")",
                               name_, rate, format, channels, description_));
    module_ = std::atoi(out.c_str());
  }
  ~NullSink() { unload(); }
  void unload() {
    if (module_ > 0) run(fmt::format("pactl unload-module {}", module_));
    module_ = -1;
  }
  bool loaded() const { return module_ > 0; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  std::uint32_t rate() const { return rate_; }
  int channels() const { return channels_; }

 private:
  std::string name_, description_;
  std::uint32_t rate_;
  int channels_;
  int module_ = -1;
};

// Runs the calling thread real-time for its scope, where the process may: a watcher that
// notes when something happened must not itself be late on a loaded machine, or its lateness
// is taken for the output's.
class RealTimeWatcher {
 public:
  RealTimeWatcher() {
    policy_ = ::sched_getscheduler(0);
    ::sched_getparam(0, &param_);
    sched_param param{};
    param.sched_priority = 5;
    ::sched_setscheduler(0, SCHED_FIFO, &param);
  }
  ~RealTimeWatcher() { ::sched_setscheduler(0, policy_, &param_); }
  RealTimeWatcher(const RealTimeWatcher&) = delete;
  RealTimeWatcher& operator=(const RealTimeWatcher&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// Records a sink's monitor as float32 at the sink's rate and channel count. `real_time`
// runs parec and the reading thread real-time where the process may, so that the arrival
// times of a timing test are the sound's and not a loaded machine's lateness in waking them.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const NullSink& sink, bool real_time = false)
      : MonitorRecorder(sink.name() + ".monitor", sink.rate(), sink.channels(), real_time) {}
  MonitorRecorder(const std::string& source, std::uint32_t rate, int channels, bool real_time = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no other child may hold our pipe
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {"parec", "-d", source, "--raw", "--format=float32le",
                                     "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                                     "--latency-msec=10"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sched_param param{};
    param.sched_priority = 5;
    if (real_time) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
      posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
      posix_spawnattr_setschedparam(&attributes, &param);
    }
    if (posix_spawnp(&pid_, "parec", &actions, &attributes, argv.data(), environ) != 0 &&
        (!real_time || posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0))
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this, real_time, param] {
      if (real_time) ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
      std::vector<char> buf(65536);
      ssize_t n;
      while ((n = ::read(fd_, buf.data(), buf.size())) > 0) {
        float loudest = 0.0f;
        for (ssize_t i = 0; i + 4 <= n; i += 4) {
          float v;
          std::memcpy(&v, buf.data() + i, 4);
          loudest = std::max(loudest, std::fabs(v));
        }
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), buf.data(), buf.data() + n);
        arrivals_.emplace_back(bytes_.size(), std::chrono::steady_clock::now());
        if (loudest > 0.05f) heard_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  // When the read that brought sample `index` (counted from the first sample recorded) came;
  // call after stop().
  std::chrono::steady_clock::time_point arrival(std::size_t index) const {
    for (const auto& [bytes, at] : arrivals_)
      if (bytes > index * sizeof(float)) return at;
    return {};
  }
  ~MonitorRecorder() { stop(); }
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mutex_);
    std::vector<float> out(bytes_.size() / sizeof(float));
    std::memcpy(out.data(), bytes_.data(), out.size() * sizeof(float));
    return out;
  }

  // When the recording first carried sound at or after `since` (as it arrived here), and
  // last did so.
  std::optional<std::chrono::steady_clock::time_point> first_sound(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (auto t : heard_)
      if (t >= since) return t;
    return std::nullopt;
  }
  std::optional<std::chrono::steady_clock::time_point> last_sound() {
    std::lock_guard lock(mutex_);
    if (heard_.empty()) return std::nullopt;
    return heard_.back();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<char> bytes_;
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
  std::vector<std::chrono::steady_clock::time_point> heard_;  // arrival of each read that carried sound
};

// Keeps about 200 ms of a programme in the engine's ring: left 0.5 at 1000 Hz, right 0.25 at
// 1500 Hz, phase continuous.
class Feeder {
 public:
  explicit Feeder(AudioOutputEngine& engine) : engine_(engine), thread_([this] { loop(); }) {}
  ~Feeder() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::vector<float> chunk(2 * 480);
    while (running_) {
      if (engine_.buffered() < 19200) {
        for (std::size_t i = 0; i < 480; ++i, ++frame_) {
          const double t = static_cast<double>(frame_) / 48000.0;
          chunk[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
          chunk[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1500.0 * t));
        }
        engine_.push_samples(chunk);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  AudioOutputEngine& engine_;
  std::atomic<bool> running_{true};
  std::uint64_t frame_ = 0;
  std::thread thread_;
};

struct ChannelStats {
  float peak = 0.0f;
  double hz = 0.0;
};

// Peak and frequency (from rising zero crossings) of one channel over the middle of the
// part of the recording where the left channel carries signal.
std::vector<ChannelStats> analyse(const std::vector<float>& rec, int channels, std::uint32_t rate) {
  const std::size_t frames = rec.size() / channels;
  std::size_t first = frames, last = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (std::fabs(rec[f * channels]) > 0.05f) {
      first = std::min(first, f);
      last = f;
    }
  }
  std::vector<ChannelStats> out(channels);
  if (first >= last || last - first < rate / 4) return out;
  // Skip the edges: the stream's start and the feeder's end.
  const std::size_t margin = rate / 20;
  first += margin;
  last -= margin;
  for (int c = 0; c < channels; ++c) {
    // Rising zero crossings at fractional positions; the median period shrugs off a glitch.
    std::vector<double> crossings;
    for (std::size_t f = first; f < last; ++f) {
      const float v = rec[f * channels + c];
      out[c].peak = std::max(out[c].peak, std::fabs(v));
      const float before = f > first ? rec[(f - 1) * channels + c] : 0.0f;
      if (f > first && before < 0.0f && v >= 0.0f) crossings.push_back(f - 1 + before / (before - v));
    }
    if (crossings.size() < 3) continue;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    out[c].hz = rate / periods[periods.size() / 2];
  }
  return out;
}

// A freshly loaded null sink may sleep for up to its whole latency before it pulls from a
// new stream: hand the engine 100 ms of silence and wait (up to 5 s) until the sink has taken
// it. The caller checks that nothing is left buffered.
void wake_sink(AudioOutputEngine& engine) {
  engine.push_samples(std::vector<float>(9600, 0.0f));
  for (int i = 0; i < 500 && engine.buffered() > 0; ++i) std::this_thread::sleep_for(10ms);
}

// A null sink that has been idle wakes on its own long timer (up to about 2 s) before it
// asks a new stream for data: wait until the meters see the programme.
bool wait_until_playing(audio_meter::LevelmeterHub& hub) {
  for (int i = 0; i < 400; ++i) {
    if (hub.snapshot_and_reset_interval().l > 0.1f) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio daemon (run under scripts/test)";
    ASSERT_TRUE(server_available()) << "PULSE_SERVER is set but the daemon does not answer";
  }
};

TEST_F(PulseTest, PlaysAtTheSinkRateFormatAndChannels) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    const char* format;
    int channels;
    std::uint32_t volume;
  };
  const std::vector<Case> cases = {
      {"sorv_s16_44k_2", 44100, "s16le", 2, 100},  {"sorv_f32_48k_1", 48000, "float32le", 1, 100},
      {"sorv_s32_48k_8", 48000, "s32le", 8, 100},  {"sorv_f32_44k_8", 44100, "float32le", 8, 100},
      {"sorv_s24_48k_2", 48000, "s24le", 2, 100},  {"sorv_s16_48k_2", 48000, "s16le", 2, 50},
  };
  struct Run {
    std::unique_ptr<NullSink> sink;
    std::unique_ptr<audio_meter::LevelmeterHub> hub;
    std::unique_ptr<AudioOutputEngine> engine;
    std::unique_ptr<MonitorRecorder> recorder;
    std::unique_ptr<Feeder> feeder;
  };
  // All sinks play at once, each from its own engine.
  std::vector<Run> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = runs[i];
    r.sink = std::make_unique<NullSink>(c.name, c.rate, c.format, c.channels);
    ASSERT_TRUE(r.sink->loaded()) << c.name;
    r.hub = std::make_unique<audio_meter::LevelmeterHub>();
    r.engine = std::make_unique<AudioOutputEngine>(*r.hub);
    r.engine->volume = c.volume;
    r.recorder = std::make_unique<MonitorRecorder>(*r.sink);
  }
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& r = runs[i];
    auto opened = r.engine->open_stream("wasapi", r.sink->description());
    ASSERT_TRUE(opened) << cases[i].name << ": " << opened.error();
    EXPECT_EQ(opened->device, r.sink->description());
    EXPECT_EQ(opened->rate, cases[i].rate);
    r.engine->commit(std::move(*opened));
    r.feeder = std::make_unique<Feeder>(*r.engine);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(wait_until_playing(*runs[i].hub)) << cases[i].name;
  std::this_thread::sleep_for(700ms);
  // The meters measured the programme before the volume: 0.5 at 1 kHz left and 0.25 at
  // 1.5 kHz right read about -8 LUFS.
  for (auto& r : runs) EXPECT_NEAR(r.hub->snapshot_and_reset_interval().lufs, -8.0, 0.5);
  for (auto& r : runs) r.feeder->stop();
  std::this_thread::sleep_for(150ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = runs[i];
    auto rec = r.recorder->stop();
    auto stats = analyse(rec, c.channels, c.rate);
    const float gain = c.volume / 100.0f;
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(stats[0].peak, 0.5f * gain, 0.01f);
    EXPECT_NEAR(stats[0].hz, 1000.0, 1.0);
    if (c.channels > 1) {
      EXPECT_NEAR(stats[1].peak, 0.25f * gain, 0.01f);
      EXPECT_NEAR(stats[1].hz, 1500.0, 1.5);
    }
    for (int ch = 2; ch < c.channels; ++ch) EXPECT_LT(stats[ch].peak, 1e-4f) << "channel " << ch;
  }
}

TEST_F(PulseTest, MutedOutputIsSilentWhileTheMetersStillMeasure) {
  NullSink sink("sorv_mute", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  engine.muted = true;
  MonitorRecorder recorder(sink);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  Feeder feeder(engine);
  ASSERT_TRUE(wait_until_playing(hub));
  std::this_thread::sleep_for(300ms);
  auto mid = hub.snapshot_and_reset_interval();
  engine.volume = 0;
  engine.muted = false;
  engine.apply_level();
  std::this_thread::sleep_for(200ms);
  auto later = hub.snapshot_and_reset_interval();
  feeder.stop();
  auto rec = recorder.stop();
  float loudest = 0.0f;
  for (float v : rec) loudest = std::max(loudest, std::fabs(v));
  EXPECT_EQ(loudest, 0.0f);
  EXPECT_NEAR(mid.l, 0.5f, 0.001f);
  EXPECT_NEAR(mid.r, 0.25f, 0.001f);
  EXPECT_NEAR(later.l, 0.5f, 0.001f);
}

// Waits up to `limit` for `recorder` to carry sound from `since` on; answers how long after
// `since` it first did.
std::optional<std::chrono::milliseconds> sound_after(MonitorRecorder& recorder, std::chrono::steady_clock::time_point since,
                                                     std::chrono::milliseconds limit = 3000ms) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto t = recorder.first_sound(since)) return std::chrono::duration_cast<std::chrono::milliseconds>(*t - since);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The longest stretch in which the meters saw no programme, sampled every 20 ms until `stop`.
class MeterWatch {
 public:
  explicit MeterWatch(audio_meter::LevelmeterHub& hub) : thread_([this, &hub] {
    auto last_sound = std::chrono::steady_clock::now();
    while (running_) {
      std::this_thread::sleep_for(20ms);
      const auto now = std::chrono::steady_clock::now();
      if (hub.snapshot_and_reset_interval().l > 0.1f) last_sound = now;
      longest_ = std::max(longest_.load(), std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sound));
    }
  }) {}
  ~MeterWatch() { stop(); }
  std::chrono::milliseconds stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::chrono::milliseconds> longest_{0ms};
  std::thread thread_;
};

TEST_F(PulseTest, ALostSinkHandsThePlayToTheDefaultAndTakesItBack) {
  test_support::ScopedCapture capture;
  std::string default_sink = run("pactl get-default-sink");
  while (!default_sink.empty() && std::isspace(static_cast<unsigned char>(default_sink.back()))) default_sink.pop_back();
  ASSERT_FALSE(default_sink.empty());
  auto studio = std::make_unique<NullSink>("Studio_Monitors", 48000, "float32le", 2);
  ASSERT_TRUE(studio->loaded());
  const std::string chosen = studio->description();
  MonitorRecorder on_default(default_sink + ".monitor", 48000, 2);
  auto on_studio = std::make_unique<MonitorRecorder>(*studio);
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  ASSERT_TRUE(engine.switch_config({"wasapi", chosen, 0, 0}));
  Feeder feeder(engine);
  ASSERT_TRUE(wait_until_playing(hub));
  ASSERT_TRUE(sound_after(*on_studio, std::chrono::steady_clock::now() - 5s).has_value());
  MeterWatch meters(hub);

  // Gone: the default sink plays the programme within a second, and nothing claims the lost
  // sink is still in use.
  const auto lost = std::chrono::steady_clock::now();
  EXPECT_FALSE(on_default.first_sound(lost - 5s).has_value()) << "the default sink played before the loss";
  studio->unload();
  auto fell_back = sound_after(on_default, lost);
  ASSERT_TRUE(fell_back.has_value()) << "no sound on the default sink after the loss";
  EXPECT_LE(*fell_back, 1000ms);
  EXPECT_EQ(engine.chosen_device(), chosen);
  // The device list is the server's as it is now.
  auto list = audio_output::list_wasapi_devices(audio_output::system_host());
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](auto& d) { return d.name == chosen; }));
  auto standing_in = std::find_if(list.begin(), list.end(), [](auto& d) { return d.is_default; });
  ASSERT_NE(standing_in, list.end());
  EXPECT_EQ(engine.device(), standing_in->name);
  std::this_thread::sleep_for(500ms);

  // Back: the engine takes the returned sink within a second. A freshly loaded null sink
  // sleeps through its first block (up to about 2 s) before it plays anything; the default
  // sink plays on until then, and stops once the returned one plays.
  const auto back = std::chrono::steady_clock::now();
  studio = std::make_unique<NullSink>("Studio_Monitors", 48000, "float32le", 2);
  ASSERT_TRUE(studio->loaded());
  on_studio = std::make_unique<MonitorRecorder>(*studio);
  std::optional<std::chrono::steady_clock::time_point> taken;
  while (!taken && std::chrono::steady_clock::now() < back + 3s) {
    if (own_sink_input_on(studio->name())) taken = std::chrono::steady_clock::now();
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(taken.has_value()) << "the engine did not open the returned sink";
  EXPECT_LE(*taken - back, 1000ms);
  auto returned = sound_after(*on_studio, back, 4000ms);
  ASSERT_TRUE(returned.has_value()) << "the sound did not come back to the returned sink";
  for (int i = 0; i < 100 && engine.device() != chosen; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.device(), chosen);
  EXPECT_FALSE(engine.on_stand_in());
  list = audio_output::list_wasapi_devices(audio_output::system_host());
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](auto& d) { return d.name == chosen; }));
  std::this_thread::sleep_for(400ms);
  const auto left_default = on_default.last_sound();
  ASSERT_TRUE(left_default.has_value());
  EXPECT_LT(*left_default, back + *returned + 250ms) << "the default sink kept playing after the return";
  EXPECT_EQ(own_sink_inputs(), 1);

  // The meters went on measuring through both moves.
  EXPECT_LE(meters.stop(), 1000ms);
  feeder.stop();
}

TEST_F(PulseTest, DeviceListNamesSinksByDescription) {
  NullSink sink("sorv_list", 44100, "s16le", 8);
  ASSERT_TRUE(sink.loaded());
  auto list = audio_output::list_wasapi_devices(audio_output::system_host());
  auto it = std::find_if(list.begin(), list.end(), [&](auto& d) { return d.name == sink.description(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->id, sink.description());
  EXPECT_EQ(it->host, "wasapi");
  EXPECT_EQ(it->channel_count, 8u);
  EXPECT_EQ(it->supported_sample_rates, std::vector<std::uint32_t>{44100});
  EXPECT_FALSE(it->is_default);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& d) { return d.is_default; }), 1);
}

TEST_F(PulseTest, DefaultAndNamedDevicesOpenAndSwitch) {
  test_support::ScopedCapture capture;
  NullSink sink("sorv_switch", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  // The process's engine is never destroyed and keeps feeding its hub: the hub must live on.
  auto& hub = *new audio_meter::LevelmeterHub();
  auto& engine = AudioOutputEngine::create(hub);
  ASSERT_TRUE(engine.has_stream());
  const std::string default_name = engine.device();
  EXPECT_NE(default_name, "default");

  ASSERT_TRUE(engine.switch_config({"wasapi", sink.description(), 0, 0}));
  EXPECT_EQ(engine.device(), sink.description());
  EXPECT_EQ(own_sink_inputs(), 1);
  ASSERT_TRUE(engine.switch_config({"wasapi", "Nowhere", 0, 0}));
  EXPECT_TRUE(capture.sink().contains("Audio device 'Nowhere' not found, falling back to default device"));
  EXPECT_EQ(engine.device(), default_name);
  EXPECT_EQ(own_sink_inputs(), 1);  // the old stream stopped
}

// Clearing the ring (a seek, a stop) also drops what the server still holds: of a second
// of numbered frames cleared as soon as the last of them went to the server, the frames
// still queued there are never heard.
TEST_F(PulseTest, ClearingDropsWhatTheServerStillHolds) {
  namespace cs = test_support::counter_signal;
  NullSink sink("sorv_flush", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  MonitorRecorder recorder(sink);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  wake_sink(engine);
  ASSERT_EQ(engine.buffered(), 0u) << "the sink does not pull";

  constexpr std::uint32_t kFrames = 48000;
  engine.push_samples(counter_frames(0, kFrames));
  while (engine.buffered() > 0) std::this_thread::sleep_for(1ms);
  const auto queued = engine.device_delay();
  engine.clear_buffer();
  std::this_thread::sleep_for(400ms);
  auto report = cs::analyse(recorder.stop());
  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.first, 0u);
  EXPECT_EQ(report.gaps, 0u);
  const auto queued_frames = static_cast<std::int64_t>(queued.count() * 48 / 1'000'000);
  const std::int64_t unheard = kFrames - 1 - static_cast<std::int64_t>(report.last);
  EXPECT_GT(queued_frames, 2400) << "the server held less than 50 ms";
  // What remains is what the sink had rendered already (its own latency, about one 10 ms request here)
  // and the recorder's 10 ms: without the flush every queued frame is heard.
  EXPECT_GE(unheard, queued_frames - 2400) << "queued " << queued_frames << " frames, unheard " << unheard;
}

// What an operator sees and hears keeps time with the sound, however deep the device queue:
// the meters rise when a tone is heard (not when it is handed to the queue), and a volume
// change is heard at once. The sound's time is when the sink's monitor delivers it.
TEST_F(PulseTest, MetersAndVolumeKeepTimeWithTheSoundNotWithTheQueue) {
  using clock = std::chrono::steady_clock;
  NullSink sink("sorv_timing", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  MonitorRecorder recorder(sink, true);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  wake_sink(engine);
  ASSERT_EQ(engine.buffered(), 0u) << "the sink does not pull";
  std::optional<RealTimeWatcher> watcher(std::in_place);

  // 300 ms of silence, then a tone; the volume drops to 0 once it has been heard for 400 ms.
  std::vector<float> block(2 * 240);
  std::uint64_t frame = 0;
  clock::time_point meters_rose{}, volume_dropped{};
  const auto give_up = clock::now() + 5s;
  while (clock::now() < give_up && (volume_dropped == clock::time_point{} || clock::now() < volume_dropped + 400ms)) {
    while (engine.buffered() < 2 * 2400) {
      for (std::size_t i = 0; i < 240; ++i, ++frame) {
        const float v = frame < 14400 ? 0.0f : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * frame / 48000.0));
        block[2 * i] = block[2 * i + 1] = v;
      }
      engine.push_samples(block);
    }
    if (meters_rose == clock::time_point{} && hub.snapshot_and_reset_interval().l > 0.1f) meters_rose = clock::now();
    if (meters_rose != clock::time_point{} && volume_dropped == clock::time_point{} && clock::now() > meters_rose + 400ms) {
      engine.volume = 0;
      engine.apply_level();
      volume_dropped = clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  watcher.reset();
  ASSERT_NE(meters_rose, clock::time_point{}) << "the meters never saw the tone";
  ASSERT_NE(volume_dropped, clock::time_point{});
  std::this_thread::sleep_for(300ms);
  auto rec = recorder.stop();
  const std::size_t frames = rec.size() / 2;
  std::size_t on = frames, off = frames;
  for (std::size_t f = 0; f < frames && on == frames; ++f)
    if (std::fabs(rec[2 * f]) > 0.1f) on = f;
  // The first 5 ms without sound after the tone began.
  for (std::size_t f = on, quiet = 0; f < frames; ++f) {
    quiet = std::fabs(rec[2 * f]) < 0.01f ? quiet + 1 : 0;
    if (quiet == 240) {
      off = f - 239;
      break;
    }
  }
  ASSERT_LT(on, frames) << "the tone was never heard";
  ASSERT_LT(off, frames) << "the volume never reached the sound";
  const auto heard = recorder.arrival(2 * on);
  const auto silenced = recorder.arrival(2 * off);
  const auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  RecordProperty("meters_after_sound_ms", std::to_string(ms(meters_rose - heard)));
  RecordProperty("volume_heard_after_ms", std::to_string(ms(silenced - volume_dropped)));
  EXPECT_LE(std::abs(ms(meters_rose - heard)), 40) << "meters rose " << ms(meters_rose - heard) << " ms after the sound";
  EXPECT_LE(ms(silenced - volume_dropped), 50) << "the volume change took " << ms(silenced - volume_dropped) << " ms";
}

// With nothing to play the stream corks itself and asks for nothing; an append wakes it,
// and the new sound reaches the device from its first frame on.
TEST_F(PulseTest, AnIdleStreamCorksAndWakesWithItsFirstFrame) {
  namespace cs = test_support::counter_signal;
  NullSink sink("sorv_idle", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  MonitorRecorder recorder(sink);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  for (int i = 0; i < 400 && !engine.sleeping(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine.sleeping());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(engine.device_pulling());
  EXPECT_TRUE(own_sink_input_corked(sink.name()));

  constexpr std::uint32_t kFrames = 24000;
  engine.push_samples(counter_frames(0, kFrames));
  EXPECT_FALSE(engine.sleeping());
  for (int i = 0; i < 200 && engine.buffered() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.buffered(), 0u);
  EXPECT_FALSE(own_sink_input_corked(sink.name()));
  // It sleeps again once the half second of sound and the idle time after it are over.
  for (int i = 0; i < 200 && !engine.sleeping(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engine.sleeping());
  std::this_thread::sleep_for(100ms);
  auto report = cs::analyse(recorder.stop());
  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.first, 0u);
  EXPECT_EQ(report.last, kFrames - 1);
  EXPECT_EQ(report.gaps, 0u);
}

// A programme that begins while the stream plays silence is heard at once, not behind the
// silence the stream has queued on the server (most of the device queue), whether the stream
// is playing or has fallen asleep on that silence. It is heard whole, with nothing inserted
// after its start, and the meters still take each frame when it is heard.
TEST_F(PulseTest, AProgrammeStartsAtOnceInPlaceOfQueuedSilence) {
  namespace cs = test_support::counter_signal;
  using clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool asleep;
  };
  for (const Case& c : {Case{"playing silence", false}, Case{"asleep", true}}) {
    SCOPED_TRACE(c.name);
    NullSink sink("sorv_start", 48000, "float32le", 2);
    ASSERT_TRUE(sink.loaded());
    audio_meter::LevelmeterHub hub;
    AudioOutputEngine engine(hub);
    MonitorRecorder recorder(sink, true);
    auto opened = engine.open_stream("wasapi", sink.description());
    ASSERT_TRUE(opened) << opened.error();
    engine.commit(std::move(*opened));
    wake_sink(engine);
    ASSERT_EQ(engine.buffered(), 0u) << "the sink does not pull";
    if (c.asleep) {
      for (int i = 0; i < 400 && !engine.sleeping(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(engine.sleeping());
    } else {
      // Long enough for the queue to hold nothing but silence, too short to fall asleep.
      std::this_thread::sleep_for(250ms);
      ASSERT_FALSE(engine.sleeping());
    }
    // As the audio callbacks begin a file: the programme is marked and LibVLC's first
    // blocks (50 ms each) follow one another at once.
    constexpr std::uint32_t kFrames = 48000;
    std::optional<RealTimeWatcher> watcher(std::in_place);
    const auto begun = clock::now();
    engine.begin_programme();
    for (std::uint32_t f = 0; f < kFrames; f += 2400) engine.push_samples(counter_frames(f, 2400));
    clock::time_point meters_rose{};
    while (clock::now() < begun + 1s) {
      if (hub.snapshot_and_reset_interval().r > 0.1f) {
        meters_rose = clock::now();
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    watcher.reset();
    const auto heard = sound_after(recorder, begun);
    // Behind its start the server's queue is as deep as before: what carries the sound over
    // a late render thread is not spent on the start.
    std::this_thread::sleep_for(300ms);
    const auto depth = std::chrono::duration_cast<std::chrono::milliseconds>(engine.device_queue());
    for (int i = 0; i < 300 && engine.buffered() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    auto report = cs::analyse(recorder.stop());
    ASSERT_TRUE(heard) << "the programme was never heard";
    const auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty(std::string("first_sound_ms_") + (c.asleep ? "asleep" : "playing"), std::to_string(heard->count()));
    // The device queue is 150 ms; behind it the first frame came 140 ms or more after.
    EXPECT_LT(heard->count(), 75) << "first heard " << heard->count() << " ms after the programme began";
    EXPECT_GE(depth.count(), 100) << "the server's queue behind the start is " << depth.count() << " ms deep";
    ASSERT_NE(meters_rose, clock::time_point{}) << "the meters never saw the programme";
    EXPECT_LE(std::abs(ms(meters_rose - (begun + *heard))), 40)
        << "meters rose " << ms(meters_rose - begun) << " ms after the start, the sound " << heard->count() << " ms";
    ASSERT_TRUE(report.found);
    EXPECT_EQ(report.first, 0u) << "the start is cut";
    EXPECT_EQ(report.last, kFrames - 1) << "the end is cut";
    EXPECT_EQ(report.gaps, 0u) << "lost " << report.lost << ", repeated " << report.repeated << ", inserted "
                               << report.inserted << " frames";
  }
}

// Keeps every core busy with plain arithmetic while it lives: `per_core` child processes per
// core, each in a session of its own (as other programs on the desktop are), each ending by
// itself after `limit` should the test not stop it.
class BusyCores {
 public:
  explicit BusyCores(std::chrono::seconds limit, unsigned per_core = 1) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency()) * per_core;
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        const auto end = std::chrono::steady_clock::now() + limit;
        volatile std::uint64_t x = 1;
        while (std::chrono::steady_clock::now() < end)
          for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        ::_exit(0);
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// The sound server carries every request and every block between a client and the sink's
// real-time thread on its main thread, at normal priority: under the full load it is that
// thread that stands still (the device stops pulling while the ring is full and the player's
// threads are on time). A server set up for a busy machine keeps it from the load; while
// this lives, the test's own server's main thread runs SCHED_RR at priority 1, below the
// server's device threads and the player's, where the test may set it, so that what the
// test measures is the player.
class ServerMainThreadRealTime {
 public:
  ServerMainThreadRealTime() {
    const char* dir = std::getenv("PULSE_RUNTIME_PATH");
    if (!dir) return;
    const auto text = test_support::read_file(std::filesystem::path(dir) / "pid");
    pid_ = std::atoi(text.c_str());
    if (pid_ <= 0 || (policy_ = ::sched_getscheduler(pid_)) < 0 || ::sched_getparam(pid_, &param_) != 0) {
      pid_ = 0;
      return;
    }
    sched_param rr{};
    rr.sched_priority = 1;
    if (::sched_setscheduler(pid_, SCHED_RR, &rr) != 0) pid_ = 0;
  }
  ~ServerMainThreadRealTime() {
    if (pid_ > 0) ::sched_setscheduler(pid_, policy_, &param_);
  }
  bool applied() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// A parallel build beside the player, as on a developer's or a shared machine: make with
// eight jobs compiling C++ sources over and over, in a session of its own, for at most `limit`.
class ParallelBuild {
 public:
  explicit ParallelBuild(std::chrono::seconds limit) {
    std::string makefile = "all:";
    for (int i = 0; i < 16; ++i) makefile += fmt::format(" unit{}.o", i);
    makefile += "\n%.o: %.cpp\n\tg++ -std=c++20 -O2 -c $< -o $@\n";
    test_support::write_file(dir_.path() / "Makefile", makefile);
    for (int i = 0; i < 16; ++i)
      test_support::write_file(dir_.path() / fmt::format("unit{}.cpp", i),
                               fmt::format("#include <map>\n#include <regex>\n#include <string>\n"
                                           "std::map<std::string, int> f{}(const std::string& s) {{\n"
                                           "  std::map<std::string, int> m;\n"
                                           "  for (std::sregex_iterator it(s.begin(), s.end(), std::regex(\"[a-z]+{}\")), end; it != end; ++it)\n"
                                           "    ++m[it->str()];\n  return m;\n}}\n",
                                           i, i));
    const std::string script = fmt::format("cd '{}' && while :; do make -s -B -j8 >/dev/null 2>&1; done",
                                           dir_.path().string());
    const std::string seconds = std::to_string(limit.count());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::execlp("timeout", "timeout", "-s", "KILL", seconds.c_str(), "bash", "-c", script.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ParallelBuild() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // its whole session: make, the compilers
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
};

// Plays `file` on `player` until LibVLC reports its end (or an error, or `limit` passes) and
// answers the last state seen.
int play_to_the_end(vlc::VlcPlayer& player, const std::string& file, std::chrono::seconds limit) {
  {
    std::lock_guard lock(player.lock);
    if (!player.load_file(file, true)) return vlc::kStateError;
  }
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int state = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard lock(player.lock);
      state = libvlc_media_player_get_state(player.media_player());
    }
    if (state == vlc::kStateEnded || state == vlc::kStateError) break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

// Lets the device's own buffer play out, stops the player and checks that the recording holds
// every frame of the numbered signal once, in order.
void expect_heard_whole(vlc::VlcPlayer& player, MonitorRecorder& recorder, AudioOutputEngine& engine,
                        double seconds) {
  namespace cs = test_support::counter_signal;
  std::this_thread::sleep_for(400ms);
  {
    std::lock_guard lock(player.lock);
    player.stop();
  }
  auto report = cs::analyse(recorder.stop());
  const auto frames = static_cast<std::uint32_t>(seconds * cs::kRate);
  ASSERT_TRUE(report.found) << "nothing of the signal was recorded";
  EXPECT_EQ(report.first, 0u) << "the start is cut";
  EXPECT_EQ(report.last, frames - 1) << "the end is cut";
  const auto c = engine.counters();
  EXPECT_EQ(report.gaps, 0u) << "lost " << report.lost << ", repeated " << report.repeated << ", inserted "
                             << report.inserted << " frames; " << c.underflows << " underflows, " << c.overflows
                             << " overflows, " << c.late_blocks << " late blocks";
  EXPECT_EQ(report.garbled, 0u);
  EXPECT_EQ(report.heard, frames);
}

// A server may take most of a second before it plays a new stream (a null sink up to about
// 2 s). The stream says when it has begun; the program's start-up waits for that before it
// begins the command-line file, and a file loaded then is heard from its first frame to its
// last. Clearing the stream before the server played it (each load clears twice) must not
// cost the start of what comes next: the server would drop about 100 ms of it.
TEST_F(PulseTest, ANewStreamSaysWhenItPlaysAndLosesNothingBeforeOrAfter) {
  namespace cs = test_support::counter_signal;
  test_support::TempDir dir;
  const std::string file = (dir.path() / "counter.wav").string();
  constexpr double kSeconds = 3.0;
  ASSERT_TRUE(cs::write_wav(file, kSeconds));
  NullSink sink("sorv_fresh", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  MonitorRecorder recorder(sink);
  auto created = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(created) << created.error();
  auto& player = **created;

  // Cleared before the server has played anything: the first frames still arrive.
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  // As long as the program's start-up takes to a load; a null sink loaded a moment ago has
  // not played the stream by then (a quicker server makes this a clear of a running stream,
  // which must not cut what follows either).
  std::this_thread::sleep_for(300ms);
  engine.clear_buffer();
  engine.clear_buffer();
  constexpr std::uint32_t kFrames = 24000;
  engine.push_samples(counter_frames(0, kFrames));
  ASSERT_TRUE(engine.wait_started(5s)) << "the server never played the new stream";
  for (int i = 0; i < 300 && engine.buffered() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  auto first = cs::analyse(recorder.stop());
  ASSERT_TRUE(first.found) << "nothing of the frames was recorded";
  EXPECT_EQ(first.first, 0u) << "the start is cut";
  EXPECT_EQ(first.last, kFrames - 1);
  EXPECT_EQ(first.gaps, 0u);

  // A new stream again, and a file loaded as soon as it plays.
  MonitorRecorder second_recorder(sink);
  opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  ASSERT_TRUE(engine.wait_started(5s)) << "the server never played the new stream";
  EXPECT_EQ(play_to_the_end(player, file, 20s), vlc::kStateEnded);
  expect_heard_whole(player, second_recorder, engine, kSeconds);
}

// Every frame of a 30 s file must reach the device once, in order, with no silence inserted,
// while the machine is oversubscribed (twice as many busy processes as cores and a parallel
// build beside them): the render thread's scheduling, the output's buffer and its timing
// must carry the render step over late wake-ups, and no block may be dropped or repeated.
TEST_F(PulseTest, LongFileUnderFullLoadReachesTheDeviceWhole) {
  namespace cs = test_support::counter_signal;
  test_support::TempDir dir;
  const std::string file = (dir.path() / "counter.wav").string();
  constexpr double kSeconds = 30.0;
  ASSERT_TRUE(cs::write_wav(file, kSeconds));
  NullSink sink("sorv_whole", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  MonitorRecorder recorder(sink);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  auto created = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(created) << created.error();
  auto& player = **created;
  // The program's own stream runs from the start, so wake the sink first, and begin the file
  // only once the server plays the stream, as the program's start-up does: a file's first
  // clear before that costs its first 100 ms.
  wake_sink(engine);
  ASSERT_EQ(engine.buffered(), 0u) << "the sink does not pull";
  ASSERT_TRUE(engine.wait_started(5s)) << "the server never played the stream";

  ServerMainThreadRealTime server;
  RecordProperty("server_main_thread_realtime", server.applied() ? "yes" : "no");
  {
    BusyCores busy(60s, 2);
    ParallelBuild build(60s);
    EXPECT_EQ(play_to_the_end(player, file, 50s), vlc::kStateEnded);
  }
  expect_heard_whole(player, recorder, engine, kSeconds);
}

// LibVLC's audio thread waits in the play callback until the ring has room and must wake on
// time however busy the machine is: while a file plays, the thread that delivers its sound
// runs real-time too, below the render thread; nothing else of LibVLC's does.
TEST_F(PulseTest, TheThreadThatDeliversAFilesSoundRunsRealTimeBelowTheRenderThread) {
  namespace cs = test_support::counter_signal;
  test_support::TempDir dir;
  const std::string file = (dir.path() / "counter.wav").string();
  ASSERT_TRUE(cs::write_wav(file, 2.0));
  NullSink sink("sorv_deliver", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  audio_meter::LevelmeterHub hub;
  AudioOutputEngine engine(hub);
  auto opened = engine.open_stream("wasapi", sink.description());
  ASSERT_TRUE(opened) << opened.error();
  engine.commit(std::move(*opened));
  const auto render = audio_output::render_scheduling();
  if (!render.realtime()) GTEST_SKIP() << "no real-time policy granted here: " << audio_output::describe(render);
  auto created = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(created) << created.error();
  auto& player = **created;
  wake_sink(engine);

  // The real-time threads other than the render threads, with their priorities, as the file plays.
  std::mutex seen_lock;
  std::map<pid_t, int> others;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::atoi(entry.path().filename().c_str());
        const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
        if (policy != SCHED_RR && policy != SCHED_FIFO) continue;
        if (test_support::read_file(entry.path() / "comm") == "audio-out:pulse\n") continue;
        sched_param param{};
        if (::sched_getparam(tid, &param) != 0) continue;
        std::lock_guard lock(seen_lock);
        others[tid] = param.sched_priority;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(play_to_the_end(player, file, 20s), vlc::kStateEnded);
  watcher.request_stop();
  watcher.join();
  {
    std::lock_guard lock(player.lock);
    player.stop();
  }
  ASSERT_EQ(others.size(), 1u) << "one delivering thread, real-time while it delivers";
  EXPECT_EQ(others.begin()->second, audio_output::kDeliveryPriority);
  EXPECT_LT(audio_output::kDeliveryPriority, render.priority);
}

// The thread that runs the data callback asks for a real-time policy as its host starts; no
// other thread of the process changes its policy, and granted directly, the process's
// real-time CPU limit stays as it was.
TEST_F(PulseTest, OnlyTheRenderThreadRunsRealTime) {
  rlimit rttime_before{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &rttime_before), 0);
  NullSink sink("sorv_rt", 48000, "float32le", 2);
  ASSERT_TRUE(sink.loaded());
  auto host = audio_output::make_pulse_host();  // a loop thread of its own
  auto devices = host->devices();
  ASSERT_TRUE(devices) << devices.error();
  auto device = std::find_if(devices->begin(), devices->end(), [&](auto& d) { return d.name == sink.description(); });
  ASSERT_NE(device, devices->end());
  const auto recorded = audio_output::render_scheduling();
  std::atomic<pid_t> render_tid{0};
  std::atomic<int> render_policy{-1}, render_priority{-1};
  auto stream = host->build_stream(
      *device, {2, 48000, audio_output::SampleFormat::f32},
      [&](void* data, std::size_t samples, const audio_output::RenderTiming&) {
        std::memset(data, 0, samples * sizeof(float));
        sched_param param{};
        ::sched_getparam(0, &param);
        render_priority = param.sched_priority;
        render_policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        render_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return true;
      },
      {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test_support::wait_for([&] { return render_tid.load() != 0; }, 5s)) << "the sink never asked";
  if (recorded.via.empty() && ::geteuid() != 0)
    GTEST_SKIP() << "neither this process nor RealtimeKit may grant it: " << audio_output::describe(recorded);
  EXPECT_TRUE(recorded.realtime()) << audio_output::describe(recorded);
  if (::geteuid() == 0) {
    EXPECT_EQ(recorded.via, "direct");
  }
  EXPECT_EQ(recorded.policy, SCHED_RR);
  EXPECT_EQ(render_policy.load(), SCHED_RR);
  EXPECT_EQ(render_priority.load(), audio_output::kRenderPriority);
  // Granted directly, the process's real-time budget stays as it was: it is WebKit's threads'
  // too, which never had one.
  rlimit rttime{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &rttime), 0);
  if (recorded.via == "direct") {
    EXPECT_EQ(rttime.rlim_cur, rttime_before.rlim_cur);
    EXPECT_EQ(rttime.rlim_max, rttime_before.rlim_max);
  }
  // Real-time threads of this process: the render threads of its hosts, nothing else.
  bool render_seen = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_RR && policy != SCHED_FIFO) continue;
    render_seen = render_seen || tid == render_tid.load();
    EXPECT_EQ(test_support::read_file(entry.path() / "comm"), "audio-out:pulse\n") << "thread " << tid;
  }
  EXPECT_TRUE(render_seen);
}

// A server that takes the connection and never answers must not hang the caller.
TEST(PulseStalled, EveryRequestIsBounded) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "native").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  test_support::ScopedEnv server("PULSE_SERVER", "unix:" + path);
  // Its loop thread lives on; the host is never destroyed.
  auto& host = *audio_output::make_pulse_host().release();
  const auto start = std::chrono::steady_clock::now();
  auto devices = host.devices();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(devices);
  EXPECT_LT(took, 10s);
  ::close(listener);
}

}  // namespace
