// The system's audio host on PulseAudio (and PipeWire's PulseAudio service): one threaded
// main loop and one context per process, one pa_stream per output stream. A device is a
// sink; its name is the sink's description.
//
// Every wait on the loop is bounded: a loop timer wakes the waiter at its deadline, so a
// stalled server turns into an error instead of a hung caller. Callbacks only record and
// signal, except the write callback, which runs the engine's render step in place and tells
// it when the buffer will be heard.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "audio/audio_host.hpp"
#include "audio/realtime.hpp"

namespace audio_output {

namespace {

constexpr pa_usec_t kWaitLimitUs = 3'000'000;   // any single request to the server
// The stream's queue on the server and the size of one request. With EARLY_REQUESTS the sink
// keeps only about one request of its own mixed ahead and asks for data as soon as a request
// is free, so nearly the whole queue stands between a late render thread and a dropout.
// Measured with the render thread real-time, two busy loops per core and a parallel build
// beside it (load 40-66 on 8 cores): a 100 ms queue still ran dry in a third of 30 s runs
// (also with ADJUST_LATENCY and 25 ms requests), 150 ms with 10 ms requests did not;
// 200 ms made the first block of a file come out late (LibVLC hands it over 100-200 ms ahead
// of its time). LibVLC's own PulseAudio output keeps about 60 ms, mpv 50 ms.
// The queue delays nothing that an operator sees or hears: the audio callbacks pace LibVLC's
// blocks by the time the device will play them, the meters take each frame when it is heard,
// and the server applies volume and mute (set_level) as it mixes.
constexpr pa_usec_t kBufferUs = 150'000;
constexpr pa_usec_t kRequestUs = 10'000;
constexpr const char* kClientName = "Sorvanta Player";

struct SinkInfo {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

SinkInfo to_sink(const pa_sink_info* i) {
  SinkInfo s;
  s.name = i->name ? i->name : "";
  if (i->description) s.description = i->description;
  s.spec = i->sample_spec;
  s.map = i->channel_map;
  return s;
}

SampleFormat to_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::i16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::i32;
    // Float and everything else (24-bit, 8-bit, A-law ...): the server converts from float.
    default: return SampleFormat::f32;
  }
}

pa_sample_format_t to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return PA_SAMPLE_S16NE;
    case SampleFormat::i32: return PA_SAMPLE_S32NE;
    default: return PA_SAMPLE_FLOAT32NE;
  }
}

// Holds the loop lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// With the loop lock held: waits until `done()` or `limit` has passed; answers done().
// A timer on the loop signals at the deadline, since the loop's own wait has no time-out.
template <class Pred>
bool wait_for(pa_threaded_mainloop* loop, pa_context* ctx, Pred done, pa_usec_t limit = kWaitLimitUs) {
  if (done()) return true;
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop};
  pa_time_event* event = pa_context_rttime_new(
      ctx, pa_rtclock_now() + limit,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.fired && event) pa_threaded_mainloop_wait(loop);
  if (event) pa_threaded_mainloop_get_api(loop)->time_free(event);
  return done();
}

// With the loop lock held: waits for an operation to finish (cancelling it at the deadline);
// answers whether it completed.
bool wait_operation(pa_threaded_mainloop* loop, pa_context* ctx, pa_operation* op) {
  if (!op) return false;
  // The loop lock is held, so the operation cannot finish before its callback is set.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); }, loop);
  const bool finished = wait_for(loop, ctx, [&] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
  });
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!finished || !done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished && done;
}

std::string context_error(pa_context* ctx, std::string_view step) {
  return fmt::format("{}: {}", step, pa_strerror(pa_context_errno(ctx)));
}

class PulseStream : public AudioStream {
 public:
  PulseStream(pa_threaded_mainloop* loop, pa_context* ctx, std::size_t frame_bytes, std::size_t sample_bytes,
              DataCallback data, ErrorCallback error)
      : loop_(loop), ctx_(ctx), frame_bytes_(frame_bytes), sample_bytes_(sample_bytes),
        data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    LoopLock lock(loop_);
    drop_timing_request();
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_started_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Loop lock held. Connects to the sink and waits until the stream is ready.
  std::expected<void, std::string> connect(const std::string& sink, const pa_sample_spec& spec,
                                           const pa_channel_map& map) {
    channels_ = spec.channels;
    stream_ = pa_stream_new(ctx_, kClientName, &spec, &map);
    if (!stream_) return std::unexpected(context_error(ctx_, "creating the stream failed"));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
    pa_stream_set_started_callback(stream_, &PulseStream::on_started, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUs, &spec));
    // Playback starts (and restarts after running dry) once the queue holds all but one
    // request: the write callback tops it up to that in one go. Each write callback then
    // answers one request (10 ms), so the meters follow the sound within half of that.
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestUs, &spec));
    attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUs - kRequestUs, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // DONT_MOVE: a removed sink must fail the stream, not move it to another device.
    // EARLY_REQUESTS: see kBufferUs.
    // The timing flags keep pa_stream_get_latency current between the server's reports, so
    // the write callback knows when each buffer will be heard.
    // The level starts at 100 % and unmuted (not what the server remembers of an earlier
    // run); set_level gives the engine's before the stream starts.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_EARLY_REQUESTS |
                                                      PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_UNMUTED);
    pa_cvolume unity;
    pa_cvolume_reset(&unity, spec.channels);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, &unity, nullptr) < 0)
      return std::unexpected(context_error(ctx_, "connecting the stream failed"));
    const bool settled = wait_for(loop_, ctx_, [&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return std::unexpected(std::string("the sound server did not answer in time"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(context_error(ctx_, "connecting the stream failed"));
    ready_ = true;
    return {};
  }

  bool started() const override { return started_.load(std::memory_order_relaxed); }

  // The sink input's own volume and mute: the server applies them as it mixes, and rewinds
  // what the sink has mixed ahead, so a change is heard at once however deep the queue. At
  // 100 % the server leaves the samples untouched.
  void set_level(std::uint32_t volume, bool muted) override {
    LoopLock lock(loop_);
    if (gone_ || !ready_) return;
    const std::uint32_t index = pa_stream_get_index(stream_);
    if (index == PA_INVALID_INDEX) return;
    if (volume != sent_volume_) {
      pa_cvolume cv;
      const pa_volume_t v = volume >= 100 ? PA_VOLUME_NORM : pa_sw_volume_from_linear(volume / 100.0);
      pa_cvolume_set(&cv, channels_, v);
      if (auto* op = pa_context_set_sink_input_volume(ctx_, index, &cv, nullptr, nullptr)) {
        pa_operation_unref(op);
        sent_volume_ = volume;
      }
    }
    if (static_cast<int>(muted) != sent_muted_) {
      if (auto* op = pa_context_set_sink_input_mute(ctx_, index, muted ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(op);
        sent_muted_ = muted ? 1 : 0;
      }
    }
  }

  std::expected<void, std::string> start() override { return cork(false); }
  std::expected<void, std::string> pause() override { return cork(true); }

  void flush() override {
    LoopLock lock(loop_);
    if (gone_ || !ready_) return;
    // A stream the server has not begun to play yet holds no more than its first request,
    // and flushing it then makes the server drop the start of what is written next (about
    // 100 ms on a sink that takes a while to take a new stream in): what it holds plays.
    if (!started_.load(std::memory_order_relaxed)) return;
    if (auto* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    ++restarts_;
    dry_since_ = {};  // a flushed queue waits for its prebuffer: no stand-still of ours
    refresh_timing();
  }

  void wake() override {
    LoopLock lock(loop_);
    if (gone_ || !asleep_) return;
    asleep_ = false;
    ++restarts_;
    if (auto* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
    refresh_timing();
  }

 private:
  std::expected<void, std::string> cork(bool paused) {
    LoopLock lock(loop_);
    if (gone_) return {};  // a failed stream stays paused
    asleep_ = false;
    dry_since_ = {};
    if (!wait_operation(loop_, ctx_, pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)))
      return std::unexpected(context_error(ctx_, paused ? "pausing the stream failed" : "starting the stream failed"));
    return {};
  }

  // Loop lock held. The latency that libpulse reports right after a flush or an uncork still
  // comes from the server's report before it (the old queue, a corked clock): until a report
  // that the server sends after the change arrives, the write callback tells the render step
  // that the delay is unknown.
  void refresh_timing() {
    drop_timing_request();
    timing_fresh_ = false;
    timing_op_ = pa_stream_update_timing_info(
        stream_, [](pa_stream*, int, void* userdata) { static_cast<PulseStream*>(userdata)->timing_fresh_ = true; },
        this);
    if (!timing_op_) timing_fresh_ = true;  // nothing better will come: take what there is
  }
  // Loop lock held. A request still under way must not call back into a stream that is gone.
  void drop_timing_request() {
    if (!timing_op_) return;
    pa_operation_cancel(timing_op_);
    pa_operation_unref(timing_op_);
    timing_op_ = nullptr;
  }

  // Loop lock held (the write callback), before the buffer that was just rendered is written:
  // the render step asked for that buffer to be heard at once. What the server holds (silence
  // only) goes; the buffer lands at the read position and the server asks for a whole queue
  // behind it. The render step has started its own timeline with this buffer, so this is no
  // restart of the device's clock; the latency reads as unknown until a report from after
  // the flush arrives.
  void drop_queue_for(pa_stream* s) {
    if (auto* op = pa_stream_flush(s, nullptr, nullptr)) pa_operation_unref(op);
    dry_since_ = {};  // the server waits for its prebuffer, which the next requests fill
    refresh_timing();
  }

  // Loop lock held (the write callback): nothing to play for a while; the server stops
  // asking until wake(). Time spent corked is no stand-still.
  void fall_asleep(pa_stream* s) {
    asleep_ = true;
    dry_since_ = {};
    if (auto* op = pa_stream_cork(s, 1, nullptr, nullptr)) pa_operation_unref(op);
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (pa_stream_get_state(s) != PA_STREAM_FAILED || !self->ready_ || self->gone_) return;
    // The sink went away (DONT_MOVE makes the server kill the stream) or the server did.
    self->gone_ = true;
    const int err = pa_context_errno(self->ctx_);
    const bool device_gone = err == PA_ERR_KILLED || err == PA_ERR_NOENTITY;
    if (self->error_) self->error_(device_gone ? std::string(kDeviceGone) : std::string(pa_strerror(err)));
  }

  // The server ran dry, and later (prebuffer refilled) played on: the time between is how
  // much later everything after it is heard.
  static void on_underflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    ++self->underflows_;
    self->dry_since_ = std::chrono::steady_clock::now();
  }
  static void on_started(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->started_.store(true, std::memory_order_relaxed);
    if (self->dry_since_ == std::chrono::steady_clock::time_point{}) return;  // the first start
    self->stalled_ += std::chrono::steady_clock::now() - self->dry_since_;
    self->dry_since_ = {};
  }

  // Asleep (corked), requests are answered with silence without rendering: one may have been
  // under way when the stream corked, and a flush makes the server ask for a whole queue
  // again; an unanswered request would leave a woken stream with nothing to start on.
  static void on_write(pa_stream* s, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->gone_) return;
    RenderTiming timing;
    timing.underflows = self->underflows_;
    timing.stalled = self->stalled_;
    timing.restarts = self->restarts_;
    while (nbytes >= self->frame_bytes_) {
      void* data = nullptr;
      std::size_t size = nbytes;
      if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
      size = std::min(size, nbytes);
      size -= size % self->frame_bytes_;
      if (size == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      bool more = true;
      if (self->asleep_) {
        std::memset(data, 0, size);
      } else {
        // The latency of the write position: how long until the first sample written now is
        // played. Local arithmetic on the last timing report; no round trip to the server.
        pa_usec_t usec = 0;
        int negative = 0;
        if (self->timing_fresh_ && pa_stream_get_latency(s, &usec, &negative) == 0)
          timing.delay = negative ? std::chrono::nanoseconds(0) : std::chrono::microseconds(usec);
        else
          timing.delay = std::chrono::nanoseconds(-1);
        // Only a stream the server plays may drop its queue (see flush()).
        bool replace = false;
        timing.replace_queue = self->started_.load(std::memory_order_relaxed) ? &replace : nullptr;
        more = self->data_(data, size / self->sample_bytes_, timing);
        if (replace) self->drop_queue_for(s);
      }
      if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= size;
      if (!more) self->fall_asleep(s);
    }
  }

  pa_threaded_mainloop* loop_;
  pa_context* ctx_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_;
  std::size_t sample_bytes_;
  DataCallback data_;
  ErrorCallback error_;
  std::uint8_t channels_ = 2;
  std::uint32_t sent_volume_ = 100;  // loop lock; the level the server has
  int sent_muted_ = 0;               // loop lock
  bool ready_ = false;  // loop lock
  bool gone_ = false;   // loop lock
  bool asleep_ = false; // loop lock; corked by the write callback for lack of sound
  std::atomic<bool> started_{false};  // written on the loop thread: the server has begun to play the stream
  std::uint64_t underflows_ = 0;  // loop lock
  std::uint64_t restarts_ = 0;    // loop lock; flushes and wake-ups
  pa_operation* timing_op_ = nullptr;  // loop lock; the timing request after the latest restart
  bool timing_fresh_ = true;           // loop lock; its answer has come
  std::chrono::steady_clock::time_point dry_since_{};  // loop lock; set between an underflow and the restart
  std::chrono::nanoseconds stalled_{0};                // loop lock
};

class PulseHost : public AudioHost {
 public:
  std::string_view name() const override { return "PulseAudio"; }
  bool applies_level() const override { return true; }

  std::expected<std::vector<Device>, std::string> devices() override {
    std::lock_guard guard(mutex_);
    auto sinks = list_sinks();
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<Device> out;
    for (auto& s : *sinks) out.push_back(Device{s.name, s.description});
    return out;
  }

  std::expected<std::optional<Device>, std::string> default_device() override {
    std::lock_guard guard(mutex_);
    if (auto c = connect(); !c) return std::unexpected(c.error());
    std::string default_name;
    {
      LoopLock lock(loop_);
      struct Query {
        std::string name;
      } q;
      auto* op = pa_context_get_server_info(
          ctx_,
          [](pa_context*, const pa_server_info* i, void* u) {
            if (i && i->default_sink_name) static_cast<Query*>(u)->name = i->default_sink_name;
          },
          &q);
      if (!wait_operation(loop_, ctx_, op)) return std::unexpected(context_error(ctx_, "reading the server failed"));
      default_name = q.name;
    }
    if (default_name.empty()) return std::optional<Device>{};
    auto sink = sink_by_name(default_name);
    if (!sink) return std::optional<Device>{};  // the default names a sink that is gone
    return std::optional<Device>(Device{sink->name, sink->description});
  }

  std::expected<bool, std::string> has_output_configs(const Device& device) override {
    std::lock_guard guard(mutex_);
    auto sink = sink_by_name(device.id);
    if (!sink) return std::unexpected(sink.error());
    return sink->spec.channels > 0;
  }

  std::expected<StreamConfig, std::string> default_config(const Device& device) override {
    std::lock_guard guard(mutex_);
    auto sink = sink_by_name(device.id);
    if (!sink) return std::unexpected(sink.error());
    return StreamConfig{sink->spec.channels, sink->spec.rate, to_format(sink->spec.format)};
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(const Device& device,
                                                                        const StreamConfig& config,
                                                                        DataCallback data,
                                                                        ErrorCallback error) override {
    std::lock_guard guard(mutex_);
    auto sink = sink_by_name(device.id);
    if (!sink) return std::unexpected(sink.error());
    pa_sample_spec spec{to_pulse(config.format), config.rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid sample format, rate or channel count"));
    // The sink's own channel map, so that channel n of our buffer is output n of the device
    // and the server does not remix.
    pa_channel_map map = sink->map;
    if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_AUX);
    const std::size_t sample_bytes = bytes_per_sample(config.format);
    auto stream = std::make_unique<PulseStream>(loop_, ctx_, sample_bytes * spec.channels, sample_bytes,
                                                std::move(data), std::move(error));
    {
      LoopLock lock(loop_);
      // On failure the half-built stream is destroyed after the lock is released.
      if (auto c = stream->connect(device.id, spec, map); !c) return std::unexpected(c.error());
    }
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  // mutex_ held. Connects (again, after a failure) to the server.
  std::expected<void, std::string> connect() {
    if (!loop_) {
      loop_ = pa_threaded_mainloop_new();
      if (!loop_) return std::unexpected(std::string("creating the PulseAudio main loop failed"));
      pa_threaded_mainloop_set_name(loop_, "audio-out:pulse");
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return std::unexpected(std::string("starting the PulseAudio main loop failed"));
      }
      make_loop_realtime();
    }
    LoopLock lock(loop_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    if (ctx_) {
      // Streams of the old context hold their own reference to it.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!ctx_) return std::unexpected(std::string("creating the PulseAudio context failed"));
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(context_error(ctx_, "connecting to the sound server failed"));
    const bool settled = wait_for(loop_, ctx_, [&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return std::unexpected(std::string("the sound server did not answer in time"));
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return std::unexpected(context_error(ctx_, "connecting to the sound server failed"));
    return {};
  }

  // mutex_ held, the loop just started. The loop thread runs the render step of every stream:
  // it asks for real-time scheduling, so that a busy desktop cannot keep it waiting longer
  // than the stream's queue lasts.
  void make_loop_realtime() {
    struct Query {
      pa_threaded_mainloop* loop;
      pid_t tid = 0;
    } q{loop_};
    {
      LoopLock lock(loop_);
      pa_mainloop_api_once(
          pa_threaded_mainloop_get_api(loop_),
          [](pa_mainloop_api*, void* u) {
            auto* q = static_cast<Query*>(u);
            q->tid = static_cast<pid_t>(::syscall(SYS_gettid));
            pa_threaded_mainloop_signal(q->loop, 0);
          },
          &q);
      while (q.tid == 0) pa_threaded_mainloop_wait(loop_);
    }
    record_render_scheduling(make_thread_realtime(q.tid));
  }

  // mutex_ held.
  std::expected<std::vector<SinkInfo>, std::string> list_sinks() {
    if (auto c = connect(); !c) return std::unexpected(c.error());
    LoopLock lock(loop_);
    struct Query {
      std::vector<SinkInfo> sinks;
      bool failed = false;
    } q;
    auto* op = pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* q = static_cast<Query*>(u);
          if (eol < 0) q->failed = true;
          if (eol == 0 && i) q->sinks.push_back(to_sink(i));
        },
        &q);
    if (!wait_operation(loop_, ctx_, op) || q.failed)
      return std::unexpected(context_error(ctx_, "listing the sinks failed"));
    return std::move(q.sinks);
  }

  // mutex_ held.
  std::expected<SinkInfo, std::string> sink_by_name(const std::string& name) {
    if (auto c = connect(); !c) return std::unexpected(c.error());
    LoopLock lock(loop_);
    struct Query {
      std::optional<SinkInfo> sink;
    } q;
    auto* op = pa_context_get_sink_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          if (eol == 0 && i) static_cast<Query*>(u)->sink = to_sink(i);
        },
        &q);
    const bool ok = wait_operation(loop_, ctx_, op);
    if (!q.sink) {
      if (ok) return std::unexpected(fmt::format("no such sink: {}", name));
      return std::unexpected(context_error(ctx_, "reading the sink failed"));
    }
    return std::move(*q.sink);
  }

  std::mutex mutex_;  // one request to the server at a time
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace

AudioHost& system_host() {
  static auto* host = make_pulse_host().release();  // never destroyed: its loop thread runs to the end
  return *host;
}

std::unique_ptr<AudioHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

}  // namespace audio_output
