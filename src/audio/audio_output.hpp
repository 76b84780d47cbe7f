#pragma once
// The program's own audio output engine: a one-second ring of 48 kHz interleaved stereo
// float samples (left first) that every source writes into, played on an output device at
// the device's own rate and sample format with volume, mute and channel placement applied.
// The render step hands exactly the ring frames it consumed, before any gain, to the meters.
//
// Locks: the ring lock is the only lock on the audio path; writers hold it for one append or
// trim, the render thread for one device buffer. The meter lock is taken only after the ring
// lock is released. `driver`, `device` and `stream` have a mutex each, taken one at a time
// (get_current_config nests `device` inside `driver`); the render thread takes none of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_host.hpp"

namespace audio_meter {
class LevelmeterHub;
}

namespace audio_output {

inline constexpr std::uint32_t kProgrammeRate = 48000;
inline constexpr std::size_t kRingSamples = 96000;       // one second of stereo at 48 kHz
inline constexpr std::size_t kConsumedReserve = 32768;   // floats taken per device buffer
inline constexpr std::size_t kConversionReserve = 16384; // floats of one device buffer
inline constexpr std::string_view kSystemHost = "wasapi"; // this program's label for the system host
inline constexpr std::string_view kAsioHost = "asio";     // a host this platform does not offer

// Where the programme goes. A `sample_rate` of 0 stands for 48000 where it is compared.
struct AudioTargetConfig {
  std::string host;
  std::string device_id;
  std::uint32_t channel_pair = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const AudioTargetConfig&) const = default;
};

// One entry of the output-device list.
struct AudioOutputDevice {
  std::string id;
  std::string name;
  std::string host;
  bool is_default = false;
  std::uint32_t channel_count = 2;
  std::vector<std::uint32_t> supported_sample_rates;
  bool operator==(const AudioOutputDevice&) const = default;
};

// A fixed-capacity queue of samples. It reserves its storage at creation and grows only when
// an append would not fit (push_samples never lets that happen).
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  std::size_t size() const { return size_; }
  void append(std::span<const float> samples);
  void drop_oldest(std::size_t n);
  void clear() { head_ = size_ = 0; }
  // The front sample, removed; 0 when empty.
  float pop_front() {
    if (size_ == 0) return 0.0f;
    const float v = buf_[head_];
    if (++head_ == buf_.size()) head_ = 0;
    --size_;
    return v;
  }

 private:
  void grow(std::size_t capacity);
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The result of open_stream: a started stream that is not yet the engine's.
struct OpenedOutput {
  std::string driver;
  std::string device;
  std::unique_ptr<AudioStream> stream;
  std::uint32_t rate = kProgrammeRate;
};

class AudioOutputEngine;

// The render step of one stream: per device buffer of n interleaved float samples, takes
// 48 kHz frames from the ring, applies gain and placement, converts the rate by linear
// interpolation (position and frames carry over between buffers), then feeds the consumed
// frames to the meters. Owned by the stream's data callback; allocates nothing unless a
// device asks for a buffer larger than the reservations.
class RenderStep {
 public:
  RenderStep(AudioOutputEngine& engine, std::uint16_t channels, std::uint32_t rate);
  void operator()(float* out, std::size_t n);

 private:
  AudioOutputEngine* engine_;
  std::vector<float> consumed_;
  std::size_t channels_;
  std::uint32_t pair_ = 0;  // placement of streams built here: outputs 1 and 2
  std::uint32_t rate_;
  double step_;
  double position_ = 0.0;
  float prev_l_ = 0, prev_r_ = 0, cur_l_ = 0, cur_r_ = 0;
};

// Converts rendered floats (already within -1..1) to the device format, saturating.
void convert_samples(std::span<const float> in, SampleFormat format, void* out);

// The data callback of a stream for `config`: a render step into a conversion buffer, then
// the conversion to the device format. Fails for formats other than f32, i16 and i32.
std::expected<DataCallback, std::string> make_converting_callback(AudioOutputEngine& engine,
                                                                  const StreamConfig& config);

class AudioOutputEngine {
 public:
  // An engine without a stream, on `host` (the system's host when null). Connects to
  // nothing yet.
  explicit AudioOutputEngine(audio_meter::LevelmeterHub& meter_hub, AudioHost* host = nullptr);
  AudioOutputEngine(const AudioOutputEngine&) = delete;
  AudioOutputEngine& operator=(const AudioOutputEngine&) = delete;

  // The process's engine: created (never destroyed) and opened on the default device at
  // once; a failure there logs "initial audio output failed: {}" and leaves it without a
  // stream. Never fails.
  static AudioOutputEngine& create(audio_meter::LevelmeterHub& meter_hub, AudioHost* host = nullptr);

  // Ring operations; any thread. `samples` are whole interleaved stereo frames.
  // Appends; the oldest samples give way so the ring never holds more than one second.
  void push_samples(std::span<const float> samples);
  // Appends; then, above `high` samples, only the newest min(high, keep) remain.
  void push_samples_live(std::span<const float> samples, std::size_t high, std::size_t keep);
  // Empties the ring; the meters are not touched.
  void clear_buffer();
  // Samples in the ring now.
  std::size_t buffered() const;

  // Chooses the device on `host` and starts a stream on it at the device's default
  // configuration. Blocking; touches none of the engine's fields.
  std::expected<OpenedOutput, std::string> open_stream(std::string_view host, std::string_view device);
  // Makes `opened` the current output; the previous stream stops after the new one started.
  void commit(OpenedOutput opened);
  // Whether the device offers an output configuration (false when asking fails).
  bool is_playback(const Device& device);

  // Reconfiguration (serialised by the caller through AUDIO_ROUTING). Blocking.
  std::expected<void, std::string> switch_config(const AudioTargetConfig& config);
  std::expected<void, std::string> switch_device(std::string_view device_id);
  AudioTargetConfig get_current_config() const;

  bool has_stream() const;
  std::string driver() const;
  std::string device() const;
  AudioHost& host() { return *host_; }

  audio_meter::LevelmeterHub& meter_hub;
  // Listening volume in whole percent (0 to 100, linear gain); writers store at most 100.
  std::atomic<std::uint32_t> volume{100};
  std::atomic<bool> muted{false};
  // The configured output pair (0 = outputs 1 and 2); stored and reported only.
  std::atomic<std::uint32_t> channel_pair{0};
  std::atomic<std::uint32_t> device_rate{kProgrammeRate};

 private:
  friend class RenderStep;
  void discard_stream();

  AudioHost* host_;
  mutable std::mutex ring_mutex_;
  SampleRing ring_{kRingSamples};
  mutable std::mutex stream_mutex_;
  std::unique_ptr<AudioStream> stream_;
  mutable std::mutex driver_mutex_;
  std::string driver_{kSystemHost};
  mutable std::mutex device_mutex_;
  std::string device_{"default"};
};

}  // namespace audio_output
