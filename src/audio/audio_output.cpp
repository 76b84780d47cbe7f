#include "audio/audio_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "audio/audio_meter.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace audio_output {

namespace {

auto logger() { return logging::get("audio_output"); }

// Limits to -1..1; not-a-number becomes silence rather than reaching the sound server, where
// it would spoil the whole sink's mix.
inline float clamp_unit(float x) {
  if (!(x == x)) return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

inline std::int16_t to_i16(float s) {
  const float v = s * 32768.0f;
  if (!(v == v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

inline std::int32_t to_i32(float s) {
  const float v = s * 2147483648.0f;
  if (!(v == v)) return 0;
  // 2147483647 is not a float; every float at or above 2^31 saturates.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// ── ring ──

namespace {
std::size_t storage_for(std::size_t capacity) {
  std::size_t size = 1;
  while (size < 2 * capacity + 65536) size <<= 1;
  return size;
}
}  // namespace

SampleRing::SampleRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), buf_(storage_for(capacity_), 0.0f), mask_(buf_.size() - 1) {}

std::uint64_t SampleRing::front() const {
  return std::max(read_.load(std::memory_order_acquire), floor_.load(std::memory_order_acquire));
}

std::size_t SampleRing::size() const {
  // floor and read first: write only grows, so it is never below them.
  const std::uint64_t f = front();
  return static_cast<std::size_t>(write_.load(std::memory_order_acquire) - f);
}

void SampleRing::append(std::span<const float> samples) {
  std::uint64_t w = write_.load(std::memory_order_relaxed);
  const float* src = samples.data();
  std::size_t left = samples.size();
  while (left > 0) {
    const std::size_t at = static_cast<std::size_t>(w & mask_);
    const std::size_t run = std::min(left, buf_.size() - at);
    std::memcpy(buf_.data() + at, src, run * sizeof(float));
    src += run;
    left -= run;
    w += run;
  }
  write_.store(w, std::memory_order_release);
}

std::size_t SampleRing::drop_oldest(std::size_t n) {
  const std::uint64_t f = front();
  const std::uint64_t w = write_.load(std::memory_order_relaxed);
  const std::uint64_t dropped = std::min<std::uint64_t>(n, w - f);
  floor_.store(f + dropped, std::memory_order_release);
  return static_cast<std::size_t>(dropped);
}

void SampleRing::clear() { floor_.store(write_.load(std::memory_order_relaxed), std::memory_order_release); }

SampleRing::ReadWindow SampleRing::begin_read() const {
  const std::uint64_t f = front();
  return {f, static_cast<std::size_t>(write_.load(std::memory_order_acquire) - f)};
}

// ── render step ──

RenderStep::RenderStep(AudioOutputEngine& engine, std::uint16_t channels, std::uint32_t rate, bool apply_gain,
                       std::shared_ptr<const std::atomic<bool>> live)
    : engine_(&engine),
      live_(std::move(live)),
      apply_gain_(apply_gain),
      channels_(std::max<std::size_t>(channels, 1)),
      rate_(rate == 0 ? kProgrammeRate : rate),
      step_(static_cast<double>(kProgrammeRate) / static_cast<double>(rate_)) {
  consumed_.reserve(kConsumedReserve + kMeterBacklog);
}

bool RenderStep::operator()(float* out, std::size_t n, const RenderTiming& timing) {
  const std::size_t ch = channels_;
  const std::size_t frames = n / ch;
  if (live_ && !live_->load(std::memory_order_acquire)) {
    // Not the engine's stream yet: silence, and nothing of this device's clock counts.
    std::fill(out, out + n, 0.0f);
    underflows_seen_ = timing.underflows;
    stalled_seen_ = timing.stalled;
    restarts_seen_ = timing.restarts;
    return true;
  }
  bool had_sound = false;
  bool replaced = false;  // this buffer is heard at once, in place of the device's queue
  bool holding = false;   // a programme's start waits in the ring for the rest of its first queue
  const std::size_t consumed_before = consumed_.size();
  const std::int64_t length = static_cast<std::int64_t>(frames) * 1'000'000'000 / rate_;
  {
    // Only another render thread holds this, for one buffer (two streams overlap for a
    // moment after a device switch); writers never do.
    std::lock_guard reader(engine_->reader_mutex_);
    auto& ring = engine_->ring_;
    const auto window = ring.begin_read();
    std::size_t available = window.available;
    std::size_t taken = 0;
    // A programme starts (AudioOutputEngine::begin_programme) while the device holds nothing
    // but silence: rather than behind that silence, its first buffer is heard at once, in
    // place of the device's queue. Once that queue is dropped the device asks for a whole
    // one, so the ring must hold that much first, or the programme would be cut by silence
    // right after its start; LibVLC hands over its first blocks together, so the wait is
    // short, and a source that trickles in plays behind the silence as before.
    if (std::int64_t until = engine_->start_hold_until_.load(std::memory_order_acquire);
        until != 0 && timing.replace_queue) {
      const std::int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
      // What the device will ask for once its queue is gone: a whole queue, as deep as the
      // latest buffers told it (kept while the stream slept).
      const std::int64_t queue = std::max({free_at_ - at, engine_->device_queue_ns_.load(std::memory_order_relaxed),
                                           std::int64_t{0}}) +
                                 length + kStartMargin.count();
      const auto need = 2 * static_cast<std::size_t>(queue * kProgrammeRate / 1'000'000'000 + 1);
      if (at < sound_until_) {
        // The device still plays sound of its own: a programme goes on, nothing to drop.
        engine_->start_hold_until_.compare_exchange_strong(until, 0);
      } else if (available >= need) {
        *timing.replace_queue = true;
        replaced = true;
        engine_->start_hold_until_.compare_exchange_strong(until, 0);
      } else if (at < until) {
        holding = true;
        available = 0;
      } else {
        engine_->start_hold_until_.compare_exchange_strong(until, 0);
      }
    }
    const float gain =
        !apply_gain_ ? 1.0f
        : engine_->muted.load(std::memory_order_relaxed)
            ? 0.0f
            : static_cast<float>(engine_->volume.load(std::memory_order_relaxed)) / 100.0f;

    std::fill(out, out + n, 0.0f);
    const std::size_t li = std::min<std::size_t>(ch - 1, 2 * std::size_t{pair_});
    const bool has_right = 2 * std::size_t{pair_} < ch - 1;
    const std::size_t ri = std::min<std::size_t>(ch - 1, 2 * std::size_t{pair_} + 1);

    auto pop = [&]() -> float { return taken < available ? ring.at(window.start + taken++) : 0.0f; };
    auto take = [&](float& l, float& r) {
      l = pop();
      r = pop();
      consumed_.push_back(l);
      consumed_.push_back(r);
    };

    if (rate_ == kProgrammeRate) {
      for (std::size_t f = 0; f < frames; ++f) {
        float l, r;
        take(l, r);
        float* frame = out + f * ch;
        frame[li] = clamp_unit(l * gain);
        if (has_right) frame[ri] = clamp_unit(r * gain);
      }
    } else {
      for (std::size_t f = 0; f < frames; ++f) {
        while (position_ >= 1.0) {
          prev_l_ = cur_l_;
          prev_r_ = cur_r_;
          take(cur_l_, cur_r_);
          position_ -= 1.0;
        }
        const float frac = static_cast<float>(position_);
        const float l = (prev_l_ * (1.0f - frac) + cur_l_ * frac) * gain;
        const float r = (prev_r_ * (1.0f - frac) + cur_r_ * frac) * gain;
        float* frame = out + f * ch;
        frame[li] = clamp_unit(l);
        if (has_right) frame[ri] = clamp_unit(r);
        position_ += step_;
      }
    }
    ring.end_read(window.start, taken);
    had_sound = taken > 0;
  }
  const std::size_t added = consumed_.size() - consumed_before;  // this buffer's frames

  // When this buffer runs out at the device. The server's latency readings jitter by tens of
  // milliseconds on a loaded machine, while the device itself plays on steadily: the time
  // runs on from the previous buffer and follows the readings only slowly (drift), except
  // after the server ran dry or at the start, when the reading is taken as it is.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // A flushed or woken stream starts a new timeline: until its first reading the device
  // is taken to hold just this buffer.
  if (timing.underflows > underflows_seen_) fresh_clock_ = true;
  if (timing.restarts > restarts_seen_) {
    fresh_clock_ = true;
    own_clock_ = false;
    free_at_ = now;
    sound_until_ = 0;
    measure_heard(std::numeric_limits<std::int64_t>::max());  // never to be heard
  }
  restarts_seen_ = timing.restarts;
  // A buffer heard in place of the device's queue starts a timeline of our own: what the
  // device held (silence) is never heard, this buffer is heard now, and the buffers after it
  // follow it until the device tells its latency again.
  if (replaced) {
    fresh_clock_ = true;
    own_clock_ = true;
    free_at_ = now;
    measure_heard(std::numeric_limits<std::int64_t>::max());
  }
  const bool unknown = timing.delay.count() < 0 || replaced;
  if (unknown) {
    free_at_ = std::max(free_at_, now) + length;
  } else {
    own_clock_ = false;
    const std::int64_t measured = now + timing.delay.count() + length;
    const std::int64_t predicted = free_at_ + length;
    if (fresh_clock_ || free_at_ < now) free_at_ = measured;
    else free_at_ = predicted + (measured - predicted) / kTimingSmoothing;
    fresh_clock_ = false;
  }
  engine_->device_free_ns_.store(free_at_, std::memory_order_relaxed);
  engine_->last_render_ns_.store(now, std::memory_order_relaxed);
  if (!unknown) {
    // How deep the device's queue is once this buffer is in it, smoothed over a few buffers.
    const std::int64_t depth = free_at_ - now;
    const std::int64_t old = engine_->device_queue_ns_.load(std::memory_order_relaxed);
    engine_->device_queue_ns_.store(old == 0 ? depth : old + (depth - old) / 8, std::memory_order_relaxed);
  }
  if (timing.underflows > underflows_seen_)
    engine_->underflows_.fetch_add(timing.underflows - underflows_seen_, std::memory_order_relaxed);
  underflows_seen_ = timing.underflows;
  if (timing.stalled > stalled_seen_)
    engine_->stalled_ns_.fetch_add((timing.stalled - stalled_seen_).count(), std::memory_order_relaxed);
  stalled_seen_ = timing.stalled;

  // The meters get exactly the frames taken, in order, as the device plays them: this
  // buffer's frames are heard from when the device has played what it held before. Without
  // timing, and after a flush (what the device held is gone), they are measured at once,
  // unless the timeline is our own.
  constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
  const bool at_once = unknown && !own_clock_;
  if (had_sound) sound_until_ = free_at_;
  if (added > 0) {
    const std::int64_t heard = at_once ? now : free_at_ - length;
    if (pending_count_ == kPendingRuns) {
      // Full (the meter lock has been busy for a long while): the newest run grows.
      auto& last = pending_[(pending_first_ + pending_count_ - 1) % kPendingRuns];
      last.span_ns = std::max(last.span_ns, heard + length - last.heard_ns);
      last.samples += added;
    } else {
      pending_[(pending_first_ + pending_count_++) % kPendingRuns] = Pending{added, heard, length};
    }
  }
  // Frames due before the next buffer (about this one's length from now) is asked for are
  // measured now: the meters run at most half a buffer ahead of the sound or behind it.
  measure_heard(at_once ? kAll : now + length / 2);
  // Waiting for a programme's start is no idleness.
  if (holding) return true;

  // Nothing but silence for a while (nothing plays, or a pause): the stream may sleep once
  // the meters have taken the silence in.
  if (had_sound) {
    idle_frames_ = 0;
    return true;
  }
  idle_frames_ += frames;
  const auto idle_limit = static_cast<std::size_t>(rate_) * kIdleBeforeSleep.count() / 1000;
  if (idle_frames_ < idle_limit) return true;
  // What the device still holds is silence, and a corked device does not play it: measured
  // now, unless the meter lock is busy (then the next buffer tries again).
  measure_heard(kAll);
  if (!consumed_.empty()) return true;
  if (!engine_->fall_asleep()) return true;
  idle_frames_ = 0;
  fresh_clock_ = true;
  return false;
}

void RenderStep::measure_heard(std::int64_t until) {
  std::size_t due = 0;
  for (std::size_t i = 0; i < pending_count_; ++i) {
    const auto& run = pending_[(pending_first_ + i) % kPendingRuns];
    if (run.heard_ns + run.span_ns <= until) {
      due += run.samples;
      continue;
    }
    if (run.heard_ns < until && run.span_ns > 0) {
      const auto frames = static_cast<std::size_t>(static_cast<double>(run.samples / 2) *
                                                   static_cast<double>(until - run.heard_ns) /
                                                   static_cast<double>(run.span_ns));
      due += std::min(2 * frames, run.samples);
    }
    break;
  }
  if (due == 0) return;
  // A busy meter lock (the publisher's snapshot) makes the frames wait a buffer instead of
  // the device, unless they have piled up.
  if (!engine_->meter_hub.try_feed_samples(consumed_.data(), due, 2)) {
    if (consumed_.size() < kMeterBacklog) return;
    engine_->meter_hub.feed_samples(consumed_.data(), due, 2);
  }
  drop_measured(due);
}

void RenderStep::drop_measured(std::size_t samples) {
  consumed_.erase(consumed_.begin(), consumed_.begin() + static_cast<std::ptrdiff_t>(samples));
  while (samples > 0 && pending_count_ > 0) {
    auto& run = pending_[pending_first_];
    if (run.samples <= samples) {
      samples -= run.samples;
      pending_first_ = (pending_first_ + 1) % kPendingRuns;
      --pending_count_;
      continue;
    }
    const auto part = static_cast<std::int64_t>(static_cast<double>(run.span_ns) * static_cast<double>(samples) /
                                                static_cast<double>(run.samples));
    run.heard_ns += part;
    run.span_ns -= part;
    run.samples -= samples;
    samples = 0;
  }
}

void convert_samples(std::span<const float> in, SampleFormat format, void* out) {
  switch (format) {
    case SampleFormat::f32:
      std::memcpy(out, in.data(), in.size() * sizeof(float));
      break;
    case SampleFormat::i16: {
      auto* o = static_cast<std::int16_t*>(out);
      for (std::size_t i = 0; i < in.size(); ++i) o[i] = to_i16(in[i]);
      break;
    }
    case SampleFormat::i32: {
      auto* o = static_cast<std::int32_t*>(out);
      for (std::size_t i = 0; i < in.size(); ++i) o[i] = to_i32(in[i]);
      break;
    }
    default:
      break;
  }
}

namespace {

// The data callback of one stream: its render state and conversion buffer. The state sits
// behind a pointer so that a copy of the callback keeps the reservations.
struct ConvertingRender {
  struct State {
    RenderStep render;
    SampleFormat format;
    std::vector<float> buffer;
  };
  std::shared_ptr<State> state;

  bool operator()(void* data, std::size_t n, const RenderTiming& timing) {
    auto& s = *state;
    s.buffer.resize(n);  // within the reservation unless the device asks for more
    const bool more = s.render(s.buffer.data(), n, timing);
    convert_samples(s.buffer, s.format, data);
    return more;
  }
};

}  // namespace

std::expected<DataCallback, std::string> make_converting_callback(AudioOutputEngine& engine,
                                                                  const StreamConfig& config, bool apply_gain,
                                                                  std::shared_ptr<const std::atomic<bool>> live) {
  switch (config.format) {
    case SampleFormat::f32:
    case SampleFormat::i16:
    case SampleFormat::i32:
      break;
    default:
      return std::unexpected(fmt::format("unsupported sample format: {}", short_name(config.format)));
  }
  auto state = std::make_shared<ConvertingRender::State>(
      ConvertingRender::State{RenderStep(engine, config.channels, config.rate, apply_gain, std::move(live)),
                              config.format, {}});
  state->buffer.reserve(kConversionReserve);
  return DataCallback(ConvertingRender{std::move(state)});
}

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::f32: return "f32";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i32: return "i32";
    case SampleFormat::u8: return "u8";
  }
  return "?";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16: return 2;
    case SampleFormat::u8: return 1;
    default: return 4;
  }
}

// ── engine ──

AudioOutputEngine::AudioOutputEngine(audio_meter::LevelmeterHub& hub, AudioHost* host)
    : meter_hub(hub), host_(host ? host : &system_host()), follower_([this] { follow_loop(); }) {}

AudioOutputEngine::~AudioOutputEngine() {
  {
    std::lock_guard lock(follow_mutex_);
    follow_stop_ = true;
  }
  follow_cv_.notify_all();
  if (follower_.joinable()) follower_.join();
  discard_stream();  // its callbacks reach into the engine: it stops first
}

AudioOutputEngine& AudioOutputEngine::create(audio_meter::LevelmeterHub& hub, AudioHost* host) {
  auto* engine = new AudioOutputEngine(hub, host);  // lives until the process ends
  auto opened = engine->open_stream(kSystemHost, "default");
  if (opened) engine->commit(std::move(*opened));
  else logger()->warn("initial audio output failed: {}", opened.error());
  return *engine;
}

void AudioOutputEngine::push_samples(std::span<const float> samples) {
  // A block longer than the ring keeps its newest second.
  std::size_t cut = 0;
  if (samples.size() > kRingSamples) {
    cut = samples.size() - kRingSamples;
    samples = samples.last(kRingSamples);
  }
  {
    std::lock_guard lock(ring_mutex_);
    const std::size_t size = ring_.size();
    if (size + samples.size() > kRingSamples) cut += ring_.drop_oldest(size + samples.size() - kRingSamples);
    ring_.append(samples);
  }
  if (!pushed_any_.load(std::memory_order_relaxed)) pushed_any_.store(true, std::memory_order_release);
  wake();
  follow_level();
  if (cut > 0) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
    overflow_samples_.fetch_add(cut, std::memory_order_relaxed);
  }
  report_losses();
}

void AudioOutputEngine::push_samples_live(std::span<const float> samples, std::size_t high, std::size_t keep) {
  {
    std::lock_guard lock(ring_mutex_);
    // As if all samples were appended and then only the newest min(high, keep) kept, without
    // ever holding more than the ring can.
    const std::size_t size = ring_.size();
    const std::size_t total = size + samples.size();
    std::size_t limit = total > high ? std::min(high, keep) : total;
    limit = std::min(limit, kRingSamples);
    if (total > limit) {
      const std::size_t drop = total - limit;
      if (drop >= size) {
        ring_.clear();
        samples = samples.last(std::min(limit, samples.size()));
      } else {
        ring_.drop_oldest(drop);
      }
    }
    ring_.append(samples);
  }
  if (!pushed_any_.load(std::memory_order_relaxed)) pushed_any_.store(true, std::memory_order_release);
  wake();
  follow_level();
  report_losses();
}

void AudioOutputEngine::begin_programme() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  start_hold_until_.store((now + kStartHold).count(), std::memory_order_release);
}

void AudioOutputEngine::clear_buffer() {
  start_hold_until_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(ring_mutex_);
    ring_.clear();
  }
  {
    std::lock_guard lock(stream_mutex_);
    if (stream_) stream_->flush();
  }
  // A load or a seek clears the ring just before new sound comes: a sleeping device starts
  // now, so that it plays (and its latency is known) by the time the first block is due.
  wake();
}

// The render step stores the flag and then looks at the ring; a writer appends and then
// looks at the flag. With a full fence between on both sides, at least one of them sees the
// other: either the render step sees the new sound and stays awake, or the writer sees the
// flag and wakes the stream.
bool AudioOutputEngine::fall_asleep() {
  sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ring_.size() == 0) return true;
  // Sound arrived meanwhile. When a writer has already taken the flag it wakes the stream
  // itself, which then finds it awake.
  sleeping_.store(false, std::memory_order_relaxed);
  return false;
}

void AudioOutputEngine::apply_level() {
  std::lock_guard lock(stream_mutex_);
  const std::uint64_t word = level_word();
  level_sent_.store(word, std::memory_order_relaxed);
  if (stream_) stream_->set_level(static_cast<std::uint32_t>(word >> 1), (word & 1) != 0);
}

void AudioOutputEngine::wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_relaxed) || !sleeping_.exchange(false)) return;
  std::lock_guard lock(stream_mutex_);
  if (stream_) stream_->wake();
}

std::size_t AudioOutputEngine::buffered() const {
  std::lock_guard lock(ring_mutex_);
  return ring_.size();
}

std::size_t AudioOutputEngine::drop_oldest(std::size_t n) {
  std::lock_guard lock(ring_mutex_);
  return ring_.drop_oldest(n - n % 2);
}

std::chrono::nanoseconds AudioOutputEngine::device_queue() const {
  return std::chrono::nanoseconds(std::max<std::int64_t>(device_queue_ns_.load(std::memory_order_relaxed), 0));
}

std::chrono::nanoseconds AudioOutputEngine::device_delay() const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto free_at = device_free_ns_.load(std::memory_order_relaxed);
  return std::chrono::nanoseconds(free_at > now ? free_at - now : 0);
}

bool AudioOutputEngine::device_pulling() const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto last = last_render_ns_.load(std::memory_order_relaxed);
  return last != 0 && now - last < 250'000'000;
}

bool AudioOutputEngine::device_started() const {
  std::lock_guard lock(stream_mutex_);
  return !stream_ || stream_->started();
}

bool AudioOutputEngine::wait_started(std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!device_started()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::chrono::nanoseconds AudioOutputEngine::output_delay() const {
  const auto frames = static_cast<std::int64_t>(ring_.size() / 2);
  return device_delay() + std::chrono::nanoseconds(frames * 1'000'000'000 / kProgrammeRate);
}

OutputCounters AudioOutputEngine::counters() const {
  return {underflows_.load(std::memory_order_relaxed), stalled_ns_.load(std::memory_order_relaxed),
          overflows_.load(std::memory_order_relaxed),
          overflow_samples_.load(std::memory_order_relaxed), late_blocks_.load(std::memory_order_relaxed),
          late_samples_.load(std::memory_order_relaxed)};
}

void AudioOutputEngine::note_late_block(std::size_t dropped_samples) {
  late_blocks_.fetch_add(1, std::memory_order_relaxed);
  late_samples_.fetch_add(dropped_samples, std::memory_order_relaxed);
  report_losses();
}

void AudioOutputEngine::report_losses() {
  std::unique_lock lock(report_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (last_report_ns_ != 0 && now - last_report_ns_ < 1'000'000'000) return;
  const OutputCounters c = counters();
  if (c == reported_) return;
  auto ms = [](std::uint64_t samples) { return static_cast<double>(samples) * 500.0 / kProgrammeRate; };
  logger()->warn(
      "audio output lost sound: {} underflows of the sound server ({:.1f} ms stood still), {} ring overflows "
      "({:.1f} ms dropped), {} late blocks ({:.1f} ms dropped)",
      c.underflows - reported_.underflows, static_cast<double>(c.stalled_ns - reported_.stalled_ns) / 1e6,
      c.overflows - reported_.overflows,
      ms(c.overflow_samples - reported_.overflow_samples), c.late_blocks - reported_.late_blocks,
      ms(c.late_samples - reported_.late_samples));
  reported_ = c;
  last_report_ns_ = now;
}

bool AudioOutputEngine::is_playback(const Device& device) {
  auto r = host_->has_output_configs(device);
  return r && *r;
}

std::optional<Device> AudioOutputEngine::find_device(std::string_view name) {
  auto list = host_->devices();
  if (!list) return std::nullopt;
  for (const auto& d : *list)
    if (d.name && *d.name == name && is_playback(d)) return d;
  return std::nullopt;
}

std::expected<OpenedOutput, std::string> AudioOutputEngine::open_stream(std::string_view host_label,
                                                                         std::string_view requested) {
  return open_output(host_label, requested, true);
}

std::expected<OpenedOutput, std::string> AudioOutputEngine::open_output(std::string_view host_label,
                                                                         std::string_view requested, bool warn) {
  if (host_label == kAsioHost) return std::unexpected(std::string("ASIO is only supported on Windows"));
  AudioHost& host = *host_;

  auto default_device = [&]() -> std::optional<Device> {
    auto d = host.default_device();
    return d ? *d : std::nullopt;
  };

  std::optional<Device> chosen;
  bool stand_in = false;
  if (requested.empty() || requested == "default") {
    chosen = default_device();
    if (!chosen) return std::unexpected(std::string("no default audio output device found"));
  } else {
    chosen = find_device(requested);
    if (!chosen) {
      if (warn) logger()->warn("Audio device '{}' not found, falling back to default device", requested);
      chosen = default_device();
      if (!chosen) return std::unexpected(fmt::format("no audio output device found (requested '{}')", requested));
      stand_in = true;
    }
  }
  std::string name = chosen->name ? *chosen->name : std::string(requested);

  auto config = host.default_config(*chosen);
  if (!config) return std::unexpected(fmt::format("failed to get default output config: {}", config.error()));

  auto live = std::make_shared<std::atomic<bool>>(false);
  auto data = make_converting_callback(*this, *config, !host.applies_level(), live);
  if (!data) return std::unexpected(fmt::format("failed to build audio output stream: {}", data.error()));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // On the host's thread: record and tell the follower, nothing more.
  auto on_error = [this, gone, layer = std::string(host.name())](const std::string& error) {
    logger()->warn("{} audio output error: {}", layer, error);
    if (error == kDeviceGone) {
      gone->store(true);
      poke_follower();
    }
  };
  auto stream = host.build_stream(*chosen, *config, std::move(*data), std::move(on_error));
  if (!stream) return std::unexpected(fmt::format("failed to build audio output stream: {}", stream.error()));
  (*stream)->set_level(volume.load(), muted.load());
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return std::unexpected(fmt::format("failed to start audio output stream: {}", started.error()));
  }
  return OpenedOutput{std::string(kSystemHost), std::move(name), std::move(*stream), config->rate,
                      std::string(requested), stand_in, std::move(gone), std::move(live)};
}

void AudioOutputEngine::commit(OpenedOutput opened) {
  {
    std::lock_guard lock(driver_mutex_);
    driver_ = std::move(opened.driver);
  }
  {
    std::lock_guard lock(device_mutex_);
    device_ = std::move(opened.device);
  }
  device_rate.store(opened.rate);
  if (opened.live) opened.live->store(true, std::memory_order_release);
  {
    std::lock_guard lock(stream_mutex_);
    requested_ = std::move(opened.requested);
    stand_in_ = opened.stand_in;
    gone_ = std::move(opened.gone);
    stream_ = std::move(opened.stream);  // the previous stream stops here
    if (stream_) stream_->set_level(volume.load(), muted.load());  // a change since open_stream
  }
  // A stand-in starts looking for the chosen device at once.
  if (opened.stand_in) poke_follower();
}

void AudioOutputEngine::discard_stream() {
  std::lock_guard lock(stream_mutex_);
  stream_.reset();
  gone_.reset();
  stand_in_ = false;
}

bool AudioOutputEngine::stream_lost() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ && gone_ && gone_->load();
}

std::string AudioOutputEngine::chosen_device() const {
  std::lock_guard lock(stream_mutex_);
  return requested_;
}

bool AudioOutputEngine::on_stand_in() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ && stand_in_;
}

void AudioOutputEngine::poke_follower() {
  {
    std::lock_guard lock(follow_mutex_);
    follow_poked_ = true;
  }
  follow_cv_.notify_all();
}

void AudioOutputEngine::follow_loop() {
  thread_name::set("audio-out:follow");
  std::unique_lock lock(follow_mutex_);
  while (!follow_stop_) {
    follow_cv_.wait_for(lock, kDeviceCheck, [&] { return follow_stop_ || follow_poked_; });
    if (follow_stop_) break;
    follow_poked_ = false;
    lock.unlock();
    follow_device();
    lock.lock();
  }
}

void AudioOutputEngine::follow_device() {
  // Cheap while all is well: no question to the sound server.
  {
    std::lock_guard lock(stream_mutex_);
    if (!stream_ || !gone_ || (!gone_->load() && !stand_in_)) return;
  }
  std::lock_guard switching(switch_mutex_);
  std::string requested;
  bool lost = false;
  {
    std::lock_guard lock(stream_mutex_);
    if (!stream_ || !gone_) return;
    lost = gone_->load();
    if (!lost && !stand_in_) return;
    requested = requested_;
  }
  const std::string host_label = driver();
  if (host_label == kAsioHost) return;
  // On a stand-in: back as soon as the chosen device is listed again.
  if (!lost && !find_device(requested)) return;
  auto opened = open_output(host_label, requested, false);
  if (!opened) {
    if (follow_failures_++ == 0) logger()->warn("audio output cannot follow the device: {}", opened.error());
    return;
  }
  // Listed a moment ago and gone again: the stand-in plays on.
  if (!lost && opened->stand_in) return;
  if (!lost) {
    // Make before break: the stand-in plays until the returned device plays (a device may
    // take a while to begin a new stream); the new stream renders silence meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + kReturnStartWait;
    while (!opened->stream->started() && !opened->gone->load() && std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard lock(follow_mutex_);
        if (follow_stop_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (opened->gone->load()) return;
  }
  follow_failures_ = 0;
  if (lost && opened->stand_in)
    logger()->warn("audio output device '{}' is gone; playing on '{}'", requested, opened->device);
  else
    logger()->info("audio output back on '{}'", opened->device);
  commit(std::move(*opened));
}

bool AudioOutputEngine::has_stream() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ != nullptr;
}

std::string AudioOutputEngine::driver() const {
  std::lock_guard lock(driver_mutex_);
  return driver_;
}

std::string AudioOutputEngine::device() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

AudioTargetConfig AudioOutputEngine::get_current_config() const {
  AudioTargetConfig c;
  {
    std::lock_guard driver_lock(driver_mutex_);
    c.host = driver_;
    std::lock_guard device_lock(device_mutex_);
    c.device_id = device_;
  }
  c.channel_pair = channel_pair.load();
  c.sample_rate = device_rate.load();
  return c;
}

std::expected<void, std::string> AudioOutputEngine::switch_config(const AudioTargetConfig& config) {
  std::lock_guard switching(switch_mutex_);
  const std::string current_driver = driver();
  const std::string current_device = device();
  const std::uint32_t rate = device_rate.load();

  const bool output_changed = config.host != current_driver || config.device_id != current_device;
  const std::uint32_t wanted_rate = config.sample_rate == 0 ? kProgrammeRate : config.sample_rate;
  const bool asio_rate_change = config.host == kAsioHost && rate != wanted_rate;
  // A stream whose device went away is no output: the same request opens it again.
  const bool stream_exists = has_stream() && !stream_lost();

  channel_pair.store(config.channel_pair);
  if (!output_changed && !asio_rate_change && stream_exists) {
    // The device in force, by name: it is the choice now, also when it stood in for another.
    std::lock_guard lock(stream_mutex_);
    requested_ = config.device_id;
    stand_in_ = false;
    return {};
  }

  // An exclusive host must let go of the old device before a new one opens.
  if (config.host == kAsioHost || current_driver == kAsioHost) discard_stream();
  auto opened = open_stream(config.host, config.device_id);
  if (!opened) return std::unexpected(opened.error());
  commit(std::move(*opened));
  return {};
}

std::expected<void, std::string> AudioOutputEngine::switch_device(std::string_view device_id) {
  AudioTargetConfig c{driver(), std::string(device_id), channel_pair.load(), device_rate.load()};
  return switch_config(c);
}

}  // namespace audio_output
