/*
 * Makes test media with sox and ffmpeg, records the null sink's monitor with parec, and measures
 * the samples. In a recording, parec writes to a pipe and a reader thread moves the data into
 * samples_, noting in stamps_ when each piece arrived; mutex_ guards both. stop() ends the
 * recording and hands out a copy. Samples are interleaved stereo, so frame f sits at indexes 2f
 * and 2f + 1.
 */
#include "media.hpp"
#include "support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace test_support {

bool run_quiet(const std::string& command) {
  std::string line = command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
// sox's sine peaks at full scale, which is an RMS of -3.01 dBFS: the gain makes the RMS level_db.
std::string sox_tone(const std::filesystem::path& out, double seconds, double freq, double level_db) {
  // For a level_db of -20 the gain is -16.99 dB: the sine then peaks at -16.99 dBFS and its RMS
  // lies 3.01 dB lower, at -20.
  return "sox -n -r 48000 -b 16 -c 2 " + quoted(out) + " synth " + std::to_string(seconds) + " sine " +
         std::to_string(freq) + " gain " + std::to_string(level_db + 3.0103);
}
}  // namespace

// The path is returned whether or not sox succeeded; a failure shows only in the file.
std::filesystem::path make_tone_wav(const std::filesystem::path& dir, const std::string& name, double seconds,
                                    double freq, double level_db) {
  auto out = dir / name;
  run_quiet(sox_tone(out, seconds, freq, level_db));
  return out;
}

std::filesystem::path make_tone_flac(const std::filesystem::path& dir, const std::string& name, double seconds,
                                     double freq, double level_db) {
  // The command is the same as for WAV: sox picks the format from the extension, so name has to
  // end in .flac.
  auto out = dir / name;
  run_quiet(sox_tone(out, seconds, freq, level_db));
  return out;
}

std::filesystem::path make_video_mp4(const std::filesystem::path& dir, const std::string& name, double seconds,
                                     int width, int height) {
  auto out = dir / name;
  auto d = std::to_string(seconds);
  // Width and height must be even, because yuv420p halves the colour planes in both directions.
  run_quiet("ffmpeg -y -v error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
            ":rate=25:duration=" + d + " -f lavfi -i sine=frequency=997:sample_rate=48000:duration=" + d +
            " -ac 2 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest " + quoted(out));
  return out;
}

MonitorRecorder::MonitorRecorder() {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  const char* argv[] = {"parec",        "-d",          "null.monitor",   "--format=float32le", "--rate=48000",
                        "--channels=2", "--latency-msec=50", "--raw", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ) == 0) pid_ = pid;
  // Next the parent gives up its copy of the write end. While that stayed open, read() would never
  // report end of file after parec exits, and the reader thread could not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  fd_ = pipefd[0];
  if (pid_ > 0) thread_ = std::thread([this] { reader(); });
}

MonitorRecorder::~MonitorRecorder() { stop(); }

bool MonitorRecorder::wait_recording(std::chrono::milliseconds timeout) {
  return started() && wait_for(
                          [this] {
                            std::lock_guard lock(mutex_);
                            return !samples_.empty();
                          },
                          timeout);
}

void MonitorRecorder::reader() {
  std::vector<char> buf(8192);
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) break;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    pending.append(buf.data(), static_cast<std::size_t>(n));
    // A read may end inside a sample, so only whole floats are moved and the rest waits in
    // pending. From 4098 bytes, 1024 floats are taken and 2 bytes stay for the next round.
    std::size_t whole = pending.size() / sizeof(float);
    std::lock_guard lock(mutex_);
    std::size_t old = samples_.size();
    samples_.resize(old + whole);
    std::memcpy(samples_.data() + old, pending.data(), whole * sizeof(float));
    pending.erase(0, whole * sizeof(float));
    // Each stamp pairs the frame count reached so far with the arrival time of the piece that
    // reached it.
    stamps_.emplace_back(samples_.size() / 2, now);
  }
}

std::vector<float> MonitorRecorder::stop() {
  // The order matters: ending parec closes its side of the pipe, which lets the reader leave its
  // loop and be joined, and only then is the descriptor closed. A second call, such as the
  // destructor's, finds nothing left to end.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(mutex_);
  return samples_;
}

std::int64_t MonitorRecorder::frame_time_ns(std::size_t frame) {
  std::lock_guard lock(mutex_);
  // Takes the first piece that ends after the frame and counts back at 48 frames per millisecond.
  // With a piece ending at frame 4800, frame 2400 is placed 50 ms before its arrival. A frame
  // beyond the recording gets the last arrival time, and an empty recording gives 0.
  for (auto [end, ns] : stamps_)
    if (frame < end) return ns - static_cast<std::int64_t>((end - frame) * 1'000'000'000ull / 48000);
  return stamps_.empty() ? 0 : stamps_.back().second;
}

double rms(const std::vector<float>& s, std::size_t begin, std::size_t end, int channel) {
  double sum = 0;
  std::size_t n = 0;
  // end is exclusive and may lie past the recording; channel is 0 for left and 1 for right. A
  // range without frames gives 0.
  for (std::size_t f = begin; f < end && 2 * f + 1 < s.size(); ++f, ++n) sum += double(s[2 * f + channel]) * s[2 * f + channel];
  return n ? std::sqrt(sum / n) : 0.0;
}

// Looks at the left channel only. Quiet stretches between loud frames stay inside the span, and
// last is the final loud frame itself: loud frames 100 and 900 give 100 to 900.
std::optional<Span> loud_span(const std::vector<float>& s, float threshold, std::size_t from) {
  std::optional<Span> span;
  for (std::size_t f = from; 2 * f < s.size(); ++f) {
    if (std::fabs(s[2 * f]) > threshold) {
      if (!span) span = Span{f, f};
      span->last = f;
    }
  }
  return span;
}

}  // namespace test_support
