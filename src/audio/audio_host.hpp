#pragma once
// The system's audio host as the output engine sees it: the output devices with their
// names, the default device, a device's default output configuration, and output streams
// driven by a data callback, with an error callback for failures while they run.
//
// Threads and locks. Every call of AudioHost and AudioStream (but flush and wake, which only
// post a request) may block (it talks to the sound server) and is made from the main thread
// or the blocking pool, never from a callback. Each call is bounded in time: a stalled server answers with an error instead of
// hanging the caller. The data callback runs on the host's render thread for every device
// buffer; it must fill the buffer and return without allocating, logging, or waiting on a
// lock that another thread may hold for long. The error callback runs on the same thread
// and must not call back into the host or destroy its stream. Destroying a stream stops it;
// when the destructor returns neither callback runs again.
//
// Sleep: a stream whose data callback answers false may stop asking for buffers (and stop
// the device, so that nothing runs while nothing plays) until wake() is called; the engine
// wakes it before the next sound is due.
//
// Device loss: when a device goes away the host pauses its streams and reports
// kDeviceGone to their error callbacks; the streams stay valid (and silent) until destroyed.
// A stream is never moved to another device behind the engine's back.
//
// The production host is PulseAudio (works unchanged on PipeWire); tests bring their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_output {

// Sample formats a device may report. The engine builds streams for f32, i16 and i32 only.
enum class SampleFormat { f32, i16, i32, u8 };
std::string_view short_name(SampleFormat format);  // "f32", "i16", "i32", "u8"
std::size_t bytes_per_sample(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  SampleFormat format = SampleFormat::f32;
};

// One output device. `id` is the host's own handle (stable while the device exists); `name`
// is what users see and choose by, absent when it cannot be read. Names need not be unique.
struct Device {
  std::string id;
  std::optional<std::string> name;
};

inline constexpr std::string_view kDeviceGone = "the requested device is no longer available";

// What the host knows of the device's clock when it asks for a buffer.
struct RenderTiming {
  // From now until the first sample of this buffer is heard; negative while the host cannot
  // tell (no timing from the server yet).
  std::chrono::nanoseconds delay{-1};
  // How often the server has run out of this stream's data since the stream started, and
  // for how long in all it then stood still before it played on: the sound after a dropout
  // is heard that much later.
  std::uint64_t underflows = 0;
  std::chrono::nanoseconds stalled{0};
  // How often the stream dropped its queue (flush) or woke from sleep since it started: the
  // device's timeline then starts afresh from the next latency reading.
  std::uint64_t restarts = 0;
  // Set by a host that can drop what it has queued and play this buffer at once instead
  // (everything it holds is silence the device has not played yet). The data callback sets
  // the flag it points to when it wants that; the buffer is then heard right away and the
  // callback starts its clock afresh from it. Null when the host cannot.
  bool* replace_queue = nullptr;
};

// data: the device buffer, `samples` interleaved samples of the stream's format. Answers
// false when the stream has had nothing to play for a while: the host may then stop asking
// (and stop the device) until AudioStream::wake.
using DataCallback = std::function<bool(void* data, std::size_t samples, const RenderTiming& timing)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  virtual std::expected<void, std::string> pause() = 0;
  // Drops what the device was given and has not played yet (a seek, a stop). Any thread;
  // does not wait for the server.
  virtual void flush() = 0;
  // After the data callback answered false: ask for buffers again. Any thread; does not wait
  // for the server. A stream that is not asleep (or was paused) is left as it is.
  virtual void wake() = 0;
  // Whether the device has begun to play the stream. A server may take most of a second
  // before it plays a new stream, whatever it was given. Any thread.
  virtual bool started() const { return true; }
  // The listening level (volume in percent, linear; mute), for a host that applies it itself
  // (AudioHost::applies_level), where the stream's queue cannot delay it. Any thread; does not
  // wait for the server.
  virtual void set_level(std::uint32_t /*volume*/, bool /*muted*/) {}
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The layer's name, as it begins its error lines ("PulseAudio").
  virtual std::string_view name() const = 0;
  // Every output device, in the host's own order.
  virtual std::expected<std::vector<Device>, std::string> devices() = 0;
  // The system's default output device; none when there is none.
  virtual std::expected<std::optional<Device>, std::string> default_device() = 0;
  // Whether the device offers at least one output configuration.
  virtual std::expected<bool, std::string> has_output_configs(const Device& device) = 0;
  virtual std::expected<StreamConfig, std::string> default_config(const Device& device) = 0;
  // Whether its streams apply volume and mute themselves (AudioStream::set_level): the render
  // step then hands them the programme at unity gain.
  virtual bool applies_level() const { return false; }
  // A stream on the device, paused, with a buffer deep enough to ride out a loaded desktop.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(
      const Device& device, const StreamConfig& config, DataCallback data, ErrorCallback error) = 0;
};

// The system's host (PulseAudio), created on first use and never destroyed. Connecting to the
// server happens lazily, on the first call that needs it.
AudioHost& system_host();
// A host of its own on the server named by the environment (for tests). Its loop thread runs
// until the process ends.
std::unique_ptr<AudioHost> make_pulse_host();

}  // namespace audio_output
