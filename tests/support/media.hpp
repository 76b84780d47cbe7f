#pragma once
// Media fixtures made at test time with sox and ffmpeg, and a recorder of the PulseAudio
// null sink's monitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Runs a shell command line quietly; true when it exited with 0.
bool run_quiet(const std::string& command);

// A stereo 48 kHz 16-bit WAV of a sine at `freq` Hz and `level_db` dBFS.
std::filesystem::path make_tone_wav(const std::filesystem::path& dir, const std::string& name, double seconds,
                                    double freq = 997, double level_db = -20);
// The same as FLAC.
std::filesystem::path make_tone_flac(const std::filesystem::path& dir, const std::string& name, double seconds,
                                     double freq = 997, double level_db = -20);
// An MP4 (H.264 test pattern at w × h, AAC sine of 997 Hz).
std::filesystem::path make_video_mp4(const std::filesystem::path& dir, const std::string& name, double seconds,
                                     int width = 320, int height = 240);

// Records the null sink's monitor ("null.monitor") as 48 kHz stereo float while it lives.
// Each chunk read is stamped with the steady clock, so positions map to time.
class MonitorRecorder {
 public:
  MonitorRecorder();
  ~MonitorRecorder();
  bool started() const { return pid_ > 0; }
  // Waits until the first samples have arrived: parec is connected and the sink renders.
  // Start the recorder before the sound when the beginning of the sound matters.
  bool wait_recording(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops recording and answers the interleaved samples.
  std::vector<float> stop();
  // The steady-clock time (in ns) at which the frame `frame` was captured, estimated from the
  // arrival time of the chunk that held it.
  std::int64_t frame_time_ns(std::size_t frame);

 private:
  void reader();
  int pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::pair<std::size_t, std::int64_t>> stamps_;  // end frame, arrival ns
};

// RMS of frames [begin, end) of one channel (0 left, 1 right) of interleaved stereo.
double rms(const std::vector<float>& samples, std::size_t begin, std::size_t end, int channel = 0);

// Frames of the first and last sample above `threshold` in the left channel; nullopt when
// none is.
struct Span {
  std::size_t first = 0, last = 0;
};
std::optional<Span> loud_span(const std::vector<float>& samples, float threshold, std::size_t from = 0);

}  // namespace test_support
