#pragma once
// The program's own audio output engine: a one-second ring of 48 kHz interleaved stereo
// float samples (left first) that every source writes into, played on an output device at
// the device's own rate and sample format with volume, mute and channel placement applied.
// The render step hands exactly the ring frames it consumed, before any gain, to the meters.
//
// Locks: the ring lock serializes the writers; they hold it for one append or trim. The
// render thread never waits for it: it reads the ring through indices that the writers and
// the reader publish to each other (one reader at a time, kept apart by a lock of its own
// that only render threads take). The meter lock is tried after the ring has been read and,
// when it is busy, the frames wait for the next device buffer. `driver`, `device` and
// `stream` have a mutex each, taken one at a time (get_current_config nests `device` inside
// `driver`); the render thread takes none of them.
//
// Sleep: once the ring has been empty for kIdleBeforeSleep the render step lets the stream
// sleep (PulseAudio: corked), so that nothing runs while nothing plays; writers wake it when
// they append, and the audio callbacks wake it as soon as a block is on its way, so the
// device runs again before that block is due.
//
// Timing: every device buffer tells the engine when it will be heard, so output_delay()
// answers, from any thread and without a lock, how long a sample appended now takes to reach
// the listener. The audio callbacks pace their blocks by it.
//
// Device loss: the engine's own thread ("audio-out:follow") follows the chosen device. When
// the device of the running stream goes away, it opens the system's default device at once
// and the programme plays on there; while the stream plays on such a stand-in it looks for
// the chosen device every kDeviceCheck and moves the programme back as soon as it is listed
// again (make before break: the stand-in plays until the returned device has begun to play
// its new stream, which renders silence until then). The choice itself (the text the stream was requested with) is only ever replaced by
// a new request. Reconfigurations and these moves are serialised by the engine's `switch`
// lock, taken inside AUDIO_ROUTING and before the `driver`, `device` and `stream` locks.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_host.hpp"

namespace audio_meter {
class LevelmeterHub;
}

namespace audio_output {

inline constexpr std::uint32_t kProgrammeRate = 48000;
inline constexpr std::size_t kRingSamples = 96000;       // one second of stereo at 48 kHz
inline constexpr std::size_t kConsumedReserve = 32768;   // floats taken per device buffer
inline constexpr std::size_t kMeterBacklog = 96000;      // floats kept while the meter lock is busy
inline constexpr std::int64_t kTimingSmoothing = 32;     // a latency reading moves the device time by 1/32
inline constexpr std::size_t kConversionReserve = 16384; // floats of one device buffer
inline constexpr std::size_t kPendingRuns = 64;           // device buffers waiting to be heard
// A stream that has had only silence to play for this long may sleep. Longer than the
// meters' momentary window, so they have settled on the silence by then and read the same
// as if it had played on.
inline constexpr std::chrono::milliseconds kIdleBeforeSleep{500};
// How long a programme's start may wait in the ring for enough sound to take the place of
// the silence the device has queued (AudioOutputEngine::begin_programme), and how much more
// than that queue it waits for.
inline constexpr std::chrono::milliseconds kStartHold{30};
inline constexpr std::chrono::nanoseconds kStartMargin{20'000'000};
// How often a stream that plays on a stand-in for a missing device looks for that device.
inline constexpr std::chrono::milliseconds kDeviceCheck{200};
// How long the stand-in plays on while the returned device has not begun to play yet.
inline constexpr std::chrono::milliseconds kReturnStartWait{3000};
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

// A queue of at most `capacity` samples with one reader that never waits for a writer.
// Writers are serialized by their caller (the engine's ring lock); the reader side is used by
// one thread at a time. Positions count samples since creation; the storage is a power of
// two well above the capacity, so a writer reaches a slot the reader may still be copying
// only after appending over a second and a half of sound during one device buffer.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  std::size_t capacity() const { return capacity_; }
  // Samples queued; exact under the writers' lock, a recent value elsewhere.
  std::size_t size() const;

  // Writers. append requires size() + samples.size() <= capacity().
  void append(std::span<const float> samples);
  // Drops up to n of the oldest samples; answers how many.
  std::size_t drop_oldest(std::size_t n);
  void clear();

  // The reader: begin_read answers the first queued position and how many samples are
  // there; at() reads one of them; end_read publishes how many were taken.
  struct ReadWindow {
    std::uint64_t start = 0;
    std::size_t available = 0;
  };
  ReadWindow begin_read() const;
  float at(std::uint64_t position) const { return buf_[position & mask_]; }
  void end_read(std::uint64_t start, std::size_t taken) { read_.store(start + taken, std::memory_order_release); }

 private:
  std::uint64_t front() const;
  std::size_t capacity_;
  std::vector<float> buf_;
  std::uint64_t mask_;
  std::atomic<std::uint64_t> write_{0};  // writers store
  std::atomic<std::uint64_t> read_{0};   // the reader stores
  std::atomic<std::uint64_t> floor_{0};  // writers store: nothing below it is read any more
};

// What the output path lost, counted since the engine was made.
struct OutputCounters {
  std::uint64_t underflows = 0;        // the sound server ran out of our data
  std::int64_t stalled_ns = 0;         // and stood still this long in all
  std::uint64_t overflows = 0;         // appends that pushed unplayed samples out of the ring
  std::uint64_t overflow_samples = 0;
  std::uint64_t late_blocks = 0;       // blocks that arrived later than their time allows
  std::uint64_t late_samples = 0;      // samples dropped to bring the sound back to its time
  bool operator==(const OutputCounters&) const = default;
};

// The result of open_stream: a started stream that is not yet the engine's.
struct OpenedOutput {
  std::string driver;
  std::string device;
  std::unique_ptr<AudioStream> stream;
  std::uint32_t rate = kProgrammeRate;
  // The device text it was asked for, and whether the default device stands in for a named
  // device that was not found.
  std::string requested;
  bool stand_in = false;
  // Set (from the host's thread) once the stream's device has gone away.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // Set by commit: until then the stream plays silence and leaves the ring, the meters and
  // the device timing to the current stream.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
};

class AudioOutputEngine;

// The render step of one stream: per device buffer of n interleaved float samples, takes
// 48 kHz frames from the ring, applies gain and placement, converts the rate by linear
// interpolation (position and frames carry over between buffers), then feeds the consumed
// frames to the meters. Owned by the stream's data callback; allocates nothing unless a
// device asks for a buffer larger than the reservations.
//
// The meters measure each frame when the device plays it: while the host tells when a buffer
// will be heard, its frames wait (in the consumed list, in order) until then; without timing
// they are measured at once. With `apply_gain` false the host applies volume and mute itself
// (where its queue cannot delay them) and the render step passes the programme at unity.
class RenderStep {
 public:
  // `live` (none: from the start) tells when the stream has become the engine's current one.
  RenderStep(AudioOutputEngine& engine, std::uint16_t channels, std::uint32_t rate, bool apply_gain = true,
             std::shared_ptr<const std::atomic<bool>> live = nullptr);
  // Answers false when the stream may sleep (see AudioOutputEngine::wake).
  bool operator()(float* out, std::size_t n, const RenderTiming& timing = {});

 private:
  // Hands the meters the frames heard by `until` (steady-clock ns); all of them when
  // `until` is the largest value.
  void measure_heard(std::int64_t until);
  void drop_measured(std::size_t samples);

  // A run of consumed samples, the time its first frame is heard and how long it lasts.
  struct Pending {
    std::size_t samples = 0;
    std::int64_t heard_ns = 0;
    std::int64_t span_ns = 0;
  };

  AudioOutputEngine* engine_;
  std::shared_ptr<const std::atomic<bool>> live_;
  std::vector<float> consumed_;  // frames taken and not yet measured
  std::array<Pending, kPendingRuns> pending_{};  // consumed_ in runs, oldest first from pending_first_
  std::size_t pending_first_ = 0, pending_count_ = 0;
  bool apply_gain_;
  std::size_t channels_;
  std::uint32_t pair_ = 0;  // placement of streams built here: outputs 1 and 2
  std::uint32_t rate_;
  double step_;
  double position_ = 0.0;
  float prev_l_ = 0, prev_r_ = 0, cur_l_ = 0, cur_r_ = 0;
  std::uint64_t underflows_seen_ = 0;
  std::uint64_t restarts_seen_ = 0;
  std::chrono::nanoseconds stalled_seen_{0};
  std::int64_t free_at_ = 0;  // steady-clock ns at which the device runs out of what it got
  bool fresh_clock_ = true;   // take the next latency reading as it is
  std::size_t idle_frames_ = 0;  // device frames rendered since the ring last had sound
  std::int64_t sound_until_ = 0;  // steady-clock ns by which the device has played the last frame it took
  bool own_clock_ = false;        // timing runs on from a buffer heard in place of the queue
};

// Converts rendered floats (already within -1..1) to the device format, saturating.
void convert_samples(std::span<const float> in, SampleFormat format, void* out);

// The data callback of a stream for `config`: a render step into a conversion buffer, then
// the conversion to the device format. Fails for formats other than f32, i16 and i32.
std::expected<DataCallback, std::string> make_converting_callback(AudioOutputEngine& engine,
                                                                  const StreamConfig& config,
                                                                  bool apply_gain = true,
                                                                  std::shared_ptr<const std::atomic<bool>> live = nullptr);

class AudioOutputEngine {
 public:
  // An engine without a stream, on `host` (the system's host when null). Connects to
  // nothing yet.
  explicit AudioOutputEngine(audio_meter::LevelmeterHub& meter_hub, AudioHost* host = nullptr);
  // Stops following the device, then the stream.
  ~AudioOutputEngine();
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
  // Empties the ring and drops what the device was given and has not played yet, so that
  // nothing from before a seek or a stop is heard; the meters are not touched.
  void clear_buffer();
  // Passes `volume` and `muted` to a stream that applies them itself (see
  // AudioHost::applies_level); their writers call it after a change. Any thread; does not
  // wait for the server.
  void apply_level();
  // apply_level when volume or mute changed since it last ran: the writers of the ring call
  // it with every append, so that a store that was not followed by apply_level still reaches
  // the stream within a block.
  void follow_level() {
    if (level_word() != level_sent_.load(std::memory_order_relaxed)) apply_level();
  }
  // Wakes a stream that fell asleep for lack of sound; next to nothing when it is awake. The
  // appends call it; so do the audio callbacks as soon as a block is on its way, so that the
  // device runs (and tells its latency) before the block is due. Any thread.
  void wake();
  // The next append begins a programme after silence (a load, a seek, a resume): where the
  // device has queued nothing but silence, that silence gives way and the programme is heard
  // at once, from its first frame on and without a gap after it (see RenderStep). Any thread;
  // clear_buffer cancels it.
  void begin_programme();
  // Whether the stream sleeps for lack of sound.
  bool sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
  // Samples in the ring now.
  std::size_t buffered() const;
  // Drops up to n of the oldest samples (whole frames) to bring late sound back to its
  // time; answers how many. Counted by the caller through note_late_block.
  std::size_t drop_oldest(std::size_t n);

  // How long from now until a sample appended to the ring now is heard: what the device
  // still has queued (from the timing of its last buffer) plus the ring. Any thread.
  std::chrono::nanoseconds output_delay() const;
  // The device's part of it alone.
  std::chrono::nanoseconds device_delay() const;
  // How much the device holds of what it took from the ring, right after a device buffer:
  // its queue depth as the latest buffers told it (kept while the stream sleeps); 0 before
  // any device told its timing. A live source keeps at least this much queued ahead of the
  // device, or the device's first request after a start takes more than there is.
  std::chrono::nanoseconds device_queue() const;
  // Whether a device asked for a buffer within the last quarter of a second.
  bool device_pulling() const;
  // False while the current stream waits for the server to begin playing it (see
  // AudioStream::started); true once it has, and without a stream.
  bool device_started() const;
  // Waits (polling) until device_started() or `limit` has passed; answers device_started().
  bool wait_started(std::chrono::milliseconds limit) const;
  // Whether any sound has been pushed into the ring since the engine was made.
  bool pushed_any() const { return pushed_any_.load(std::memory_order_acquire); }

  // Losses of the output path. Any thread.
  OutputCounters counters() const;
  // How long in all the device stood still for lack of data (after underflows); what comes
  // after such a stop is heard that much later than it was meant to.
  std::chrono::nanoseconds stalled() const { return std::chrono::nanoseconds(stalled_ns_.load(std::memory_order_relaxed)); }
  void note_late_block(std::size_t dropped_samples);
  // Logs what was lost since the last report, at most once a second; nothing when nothing
  // was. Called by the writers (never by the render step).
  void report_losses();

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
  // Whether the running stream's device has gone away (until a new stream replaces it).
  bool stream_lost() const;
  // The device text the running stream was asked for: the choice the engine follows.
  std::string chosen_device() const;
  // Whether the default device stands in for the chosen one.
  bool on_stand_in() const;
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
  std::expected<OpenedOutput, std::string> open_output(std::string_view host, std::string_view device, bool warn);
  // The first playback device named `name` in the host's order.
  std::optional<Device> find_device(std::string_view name);
  // The device follower: after a loss, the default device; on a stand-in, back to the chosen
  // device once it is listed again.
  void follow_loop();
  void follow_device();
  void poke_follower();
  // The render step, after the ring was empty for a while: true when the stream may sleep
  // now (a writer that appends later wakes it).
  bool fall_asleep();

  std::uint64_t level_word() const {
    return (std::uint64_t{volume.load(std::memory_order_relaxed)} << 1) | (muted.load(std::memory_order_relaxed) ? 1 : 0);
  }

  AudioHost* host_;
  std::atomic<std::uint64_t> level_sent_{100 << 1};  // level_word() as apply_level last passed it on
  mutable std::mutex ring_mutex_;  // the writers
  std::mutex reader_mutex_;        // render threads only, one device buffer at a time
  SampleRing ring_{kRingSamples};
  // Steady-clock nanoseconds at which the device will have played all it was given; 0 before
  // the first device buffer.
  std::atomic<std::int64_t> device_free_ns_{0};
  std::atomic<std::int64_t> last_render_ns_{0};  // steady-clock ns of the latest device buffer
  std::atomic<std::int64_t> device_queue_ns_{0};
  std::atomic<std::int64_t> stalled_ns_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> pushed_any_{false};
  // Steady-clock ns until which a programme's start may wait for its first queue; 0: none.
  std::atomic<std::int64_t> start_hold_until_{0};
  std::atomic<std::uint64_t> underflows_{0}, overflows_{0}, overflow_samples_{0}, late_blocks_{0},
      late_samples_{0};
  std::mutex report_mutex_;  // reporters; tried, never waited for
  std::int64_t last_report_ns_ = 0;
  OutputCounters reported_;
  std::mutex switch_mutex_;  // one reconfiguration or device move at a time
  mutable std::mutex stream_mutex_;
  std::unique_ptr<AudioStream> stream_;
  std::string requested_{"default"};            // stream lock
  bool stand_in_ = false;                        // stream lock
  std::shared_ptr<std::atomic<bool>> gone_;      // stream lock
  std::uint64_t follow_failures_ = 0;            // switch lock; failed moves since the last good one
  mutable std::mutex driver_mutex_;
  std::string driver_{kSystemHost};
  mutable std::mutex device_mutex_;
  std::string device_{"default"};
  std::mutex follow_mutex_;
  std::condition_variable follow_cv_;
  bool follow_stop_ = false;   // follow lock
  bool follow_poked_ = false;  // follow lock
  std::thread follower_;       // last: starts once everything above exists
};

}  // namespace audio_output
