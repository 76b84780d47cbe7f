/*
 * Implements the audio_output host and stream interfaces in memory, so that a test decides when
 * audio moves and what fails. build_stream() gives the caller ownership of a Stream and keeps a
 * raw pointer in streams_, which the stream's destructor takes out again; the host must therefore
 * outlive its streams. Samples flow only through render(), which runs the data callback on the
 * calling thread. mutex_ guards the device list and streams_ inside the host's methods, while the
 * running and asleep flags and the counters are atomics.
 */
#pragma once
// An audio host driven by the test: devices are plain records, streams render only when
// the test asks for a buffer, and a device can be pulled away while a stream runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_host.hpp"

namespace test_support {

struct FakeDevice {
  std::string id;
  std::optional<std::string> name;
  audio_output::StreamConfig config;
  bool playback = true;
  bool config_fails = false;
};

class FakeAudioHost : public audio_output::AudioHost {
 public:
  // Holds two independent flags: pause() and start() change only running_, so a stream that fell
  // asleep stays asleep across them until wake().
  class Stream : public audio_output::AudioStream {
   public:
    Stream(FakeAudioHost& host, std::string device, audio_output::StreamConfig config,
           audio_output::DataCallback data, audio_output::ErrorCallback error)
        : host_(host), device_(std::move(device)), config_(config), data_(std::move(data)), error_(std::move(error)) {}
    // Takes the host's mutex through forget(), so a stream must not be destroyed by code that
    // already holds it.
    ~Stream() override { host_.forget(this); }
    std::expected<void, std::string> start() override {
      if (host_.start_error) return std::unexpected(*host_.start_error);
      running_ = true;
      return {};
    }
    std::expected<void, std::string> pause() override {
      running_ = false;
      return {};
    }
    void flush() override { ++flushes; }
    void wake() override {
      // The exchange counts only calls that really ended a sleep; waking a stream that is awake
      // leaves wakes as it was.
      if (asleep_.exchange(false)) ++wakes;
    }
    // One device buffer of n samples in the stream's format; false while not running or
    // asleep (the data callback answered false and nothing woke the stream since).
    bool render(void* out, std::size_t n) {
      if (!running_ || asleep_) return false;
      // The buffer for which the callback answers false still counts as rendered, so this call
      // returns true and the next one returns false.
      if (!data_(out, n, timing)) asleep_ = true;
      return true;
    }
    std::vector<float> render_f32(std::size_t n) {
      // -9 lies far outside the usual -1 to 1 range, so samples the callback left unwritten, or a
      // whole buffer that render() refused, stand out in the result.
      std::vector<float> out(n, -9.0f);
      render(out.data(), n);
      return out;
    }
    bool running() const { return running_; }
    bool asleep() const { return asleep_; }
    std::atomic<int> flushes{0};
    std::atomic<int> wakes{0};
    // What the next buffers tell the render step of the device's clock.
    audio_output::RenderTiming timing;
    const std::string& device() const { return device_; }
    const audio_output::StreamConfig& config() const { return config_; }

   private:
    friend class FakeAudioHost;
    FakeAudioHost& host_;
    std::string device_;
    audio_output::StreamConfig config_;
    audio_output::DataCallback data_;
    audio_output::ErrorCallback error_;
    std::atomic<bool> running_{false};
    std::atomic<bool> asleep_{false};
  };

  std::string_view name() const override { return "FakeAudio"; }

  std::expected<std::vector<audio_output::Device>, std::string> devices() override {
    std::lock_guard lock(mutex_);
    if (list_fails) return std::unexpected(std::string("list failed"));
    std::vector<audio_output::Device> out;
    for (auto& d : list) out.push_back({d.id, d.name});
    return out;
  }
  // Having no default is a success with an empty optional, and so is a default_id that names a
  // device no longer in the list.
  std::expected<std::optional<audio_output::Device>, std::string> default_device() override {
    std::lock_guard lock(mutex_);
    for (auto& d : list)
      if (default_id && d.id == *default_id) return std::optional<audio_output::Device>(audio_output::Device{d.id, d.name});
    return std::optional<audio_output::Device>{};
  }
  std::expected<bool, std::string> has_output_configs(const audio_output::Device& device) override {
    std::lock_guard lock(mutex_);
    auto* d = find(device.id);
    if (!d) return std::unexpected(std::string("no such device"));
    return d->playback;
  }
  std::expected<audio_output::StreamConfig, std::string> default_config(const audio_output::Device& device) override {
    std::lock_guard lock(mutex_);
    auto* d = find(device.id);
    if (!d || d->config_fails) return std::unexpected(std::string("config unreadable"));
    return d->config;
  }
  std::expected<std::unique_ptr<audio_output::AudioStream>, std::string> build_stream(
      const audio_output::Device& device, const audio_output::StreamConfig& config, audio_output::DataCallback data,
      audio_output::ErrorCallback error) override {
    // Records the highest number of builds in progress at once. If a second build enters while the
    // first still sleeps, now is 2 and the maximum rises from 1 to 2. A failed exchange reloads
    // seen, so the loop ends as soon as another thread has stored an equal or larger value.
    const int now = ++active_builds;
    for (int seen = max_concurrent_builds.load(); now > seen && !max_concurrent_builds.compare_exchange_weak(seen, now);) {
    }
    // Sleeps without the mutex, so that builds can overlap and the other methods keep working
    // meanwhile.
    std::this_thread::sleep_for(build_delay);
    --active_builds;
    // Counted before build_error is looked at, so failed attempts are included.
    ++builds;
    if (build_error) return std::unexpected(*build_error);
    auto s = std::make_unique<Stream>(*this, device.id, config, std::move(data), std::move(error));
    std::lock_guard lock(mutex_);
    streams_.push_back(s.get());
    return std::unique_ptr<audio_output::AudioStream>(std::move(s));
  }

  // The device goes away: its streams pause and hear that the device is gone.
  void remove_device(const std::string& id) {
    // The streams are collected under the lock but told after it is released: an error callback
    // may call back into the host, which would deadlock on this non-recursive mutex. They have to
    // stay alive until the second loop is done.
    std::vector<Stream*> hit;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(list, [&](const FakeDevice& d) { return d.id == id; });
      for (auto* s : streams_)
        if (s->device_ == id) hit.push_back(s);
    }
    for (auto* s : hit) {
      // Cleared before the callback runs, so the callback already sees a stopped stream and
      // render() refuses further buffers.
      s->running_ = false;
      s->error_(std::string(audio_output::kDeviceGone));
    }
  }

  // A device (back) in the list while streams may run.
  void add_device(FakeDevice device) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(device));
  }

  // The list is a copy, but the pointers in it are valid only as long as the owners keep their
  // streams.
  std::vector<Stream*> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  Stream* last_stream() {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
  }

  // Set up before use; later changes through add_device and remove_device.
  std::vector<FakeDevice> list;
  std::optional<std::string> default_id;
  bool list_fails = false;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::chrono::milliseconds build_delay{0};
  // Observed.
  std::atomic<int> builds{0};
  std::atomic<int> active_builds{0};
  std::atomic<int> max_concurrent_builds{0};

 private:
  // Call with mutex_ held; the pointer leads into list and may dangle once a device is added or
  // removed.
  FakeDevice* find(const std::string& id) {
    for (auto& d : list)
      if (d.id == id) return &d;
    return nullptr;
  }
  void forget(Stream* s) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, s);
  }
  std::mutex mutex_;
  std::vector<Stream*> streams_;
};

}  // namespace test_support
