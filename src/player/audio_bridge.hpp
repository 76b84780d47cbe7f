#pragma once
// The player's audio bridge: LibVLC's audio callbacks, which force 16-bit stereo at 48 kHz,
// time each decoded block by the device's clock and append it, as floats, to the output
// engine's ring. They run on LibVLC's audio thread and take only the ring lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace audio_output {
class AudioOutputEngine;
}

namespace vlc {

// The one heap cell through which LibVLC's audio thread reaches the engine; its address is
// the callbacks' opaque value and never changes while the player lives.
struct AudioBridgeContext {
  audio_output::AudioOutputEngine* engine = nullptr;
  // Set while the player stops LibVLC: the play and drain callbacks stop waiting at once.
  std::atomic<bool> interrupt{false};
  // How much of the device's standing still (AudioOutputEngine::stalled) the pacing has
  // already made up for.
  std::atomic<std::chrono::nanoseconds> stall_seen{std::chrono::nanoseconds(0)};
  // The delivering thread's priority is asked for by a helper thread (RealtimeKit's answer
  // may take a while, the block does not wait for it): the helper, whether one is still
  // asking, and whether it was refused once (then it is not asked again).
  std::mutex priority_lock{};
  std::thread priority_request{};
  std::atomic<bool> priority_pending{false};
  std::atomic<bool> priority_refused{false};

  ~AudioBridgeContext();  // waits for the helper
};

// Asks, once per thread, for real-time scheduling (audio_output::kDeliveryPriority) for the
// thread that calls it: LibVLC's audio thread, which waits in the play callback until the
// ring has room, must wake on time however busy the machine is, or the ring runs dry. The
// answer comes later, from a helper thread. Called by the play callback.
void ask_delivery_priority(AudioBridgeContext& bridge);

// How much of a block of `samples` samples stamped `pts` (LibVLC's clock, microseconds) to
// skip from its start, after holding it until it is due and letting late sound give way;
// see kSyncTolerance. Runs on LibVLC's audio thread.
std::size_t pace_block(AudioBridgeContext& bridge, std::int64_t pts, std::size_t samples);

// LibVLC hands a decoded block to the play callback up to about 1.2 s before its time stamp,
// the moment at which the matching picture is shown; it plays what it is given and never
// learns when the device really plays it. The callback therefore times each block itself,
// by the device's own clock: a block appended now is heard after the engine's output delay
// (what the device still has queued plus the ring).
//  - Early, with the ring empty (the start of a programme, a pause, a gap in the time stamps),
//    or far ahead: the block is held until it is due, and the device plays silence up to it.
//  - Otherwise it goes on at once once the ring has room: blocks in a row follow each other
//    sample for sample, and the clock readings' jitter never turns into gaps or cuts.
//  - After the sound server ran dry the queued sound is heard later than its time, by as
//    long as the server stood still; once that adds up to more than the tolerance, the next
//    block makes the oldest queued sound give way by as much, so a dropout never becomes a
//    lasting delay. Such blocks are counted by the engine. (The server's latency readings
//    jitter too much under load to judge lateness by them.)
inline constexpr std::chrono::milliseconds kSyncTolerance{20};
// A block this far ahead of its time is held even while the ring still plays.
inline constexpr std::chrono::milliseconds kGapTolerance{200};
// A block also waits while the ring holds more than a quarter of a second, never past the
// block's own time stamp. Together with the device's queue that carries the sound over a
// decoder that is late by a third of a second; the rest of the ring's second is room for
// blocks that come due while the device has not started yet (a new stream can take most of
// a second before the server plays it), so that they wait there instead of being lost.
inline constexpr std::size_t kRingHeadroom = 24000;
// No block waits longer than this, whatever its time stamp says.
inline constexpr std::chrono::milliseconds kMaxBlockWait{2500};
// At the end of a media the drain callback waits, at most this long, until the ring and the
// device have played out, so that an end handed on (next entry, Loop) cuts nothing off and
// "ended" is reported when the sound has ended.
inline constexpr std::chrono::milliseconds kMaxDrainWait{1500};

// Audio callbacks (opaque: the AudioBridgeContext).
int audio_format_cb(void** opaque, char* format, unsigned* rate, unsigned* channels);
void audio_play_cb(void* opaque, const void* samples, unsigned count, int64_t pts);
void audio_pause_cb(void* opaque, int64_t pts);
// After a pause: what the device lost meanwhile is forgotten, and a sleeping device starts.
void audio_resume_cb(void* opaque, int64_t pts);
void audio_flush_cb(void* opaque, int64_t pts);
void audio_drain_cb(void* opaque);

// 16-bit samples to floats in -1..1 (x / 32768).
void s16_to_float(const std::int16_t* in, std::size_t n, float* out);

}  // namespace vlc
