#include "player/audio_bridge.hpp"

#include <unistd.h>
#include <vlc/vlc.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "audio/audio_output.hpp"
#include "audio/realtime.hpp"

namespace vlc {

void s16_to_float(const std::int16_t* in, std::size_t n, float* out) {
  constexpr float kScale = 1.0f / 32768.0f;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * kScale;
}

int audio_format_cb(void** opaque, char* format, unsigned* rate, unsigned* channels) {
  if (!format || !rate || !channels) return -1;
  std::memcpy(format, "S16N", 4);
  *rate = 48000;
  *channels = 2;
  // The first block follows soon: a device asleep since the last programme starts now, so
  // that its latency is known by the time the block is due.
  if (auto* bridge = opaque ? static_cast<AudioBridgeContext*>(*opaque) : nullptr; bridge && bridge->engine)
    bridge->engine->wake();
  return 0;
}

namespace {

// Microseconds by which a block stamped `pts` would come out early (positive) or late
// (negative) if it were appended now.
std::chrono::microseconds offset_now(const audio_output::AudioOutputEngine& engine, std::int64_t pts) {
  const auto lead = std::chrono::microseconds(pts - libvlc_clock());
  return lead - std::chrono::duration_cast<std::chrono::microseconds>(engine.output_delay());
}

bool before(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() < deadline; }

}  // namespace

AudioBridgeContext::~AudioBridgeContext() {
  std::lock_guard lock(priority_lock);
  if (priority_request.joinable()) priority_request.join();
}

void ask_delivery_priority(AudioBridgeContext& bridge) {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  if (bridge.priority_refused.load() || bridge.priority_pending.exchange(true)) return;
  const pid_t tid = ::gettid();
  std::lock_guard lock(bridge.priority_lock);
  if (bridge.priority_request.joinable()) bridge.priority_request.join();  // it has answered
  try {
    bridge.priority_request = std::thread([&bridge, tid] {
      const auto granted = audio_output::make_thread_realtime(tid, audio_output::kDeliveryPriority,
                                                              "the audio delivery thread");
      // Refused once, refused for every media: one warning, not one per file.
      if (!granted.realtime()) bridge.priority_refused = true;
      bridge.priority_pending = false;
    });
  } catch (const std::system_error&) {
    bridge.priority_pending = false;  // no thread to ask with: the block plays on as before
  }
}

std::size_t pace_block(AudioBridgeContext& bridge, std::int64_t pts, std::size_t samples) {
  auto& engine = *bridge.engine;
  engine.wake();  // a sleeping device starts while the block waits for its time
  const auto give_up = std::chrono::steady_clock::now() + kMaxBlockWait;
  auto offset = offset_now(engine, pts);
  if (offset > kSyncTolerance && (engine.buffered() == 0 || offset > kGapTolerance)) {
    // Early, at the start of a programme or after a gap in the time stamps: hold it to its
    // moment; the device plays silence meanwhile.
    while (!bridge.interrupt.load() && before(give_up) && (offset = offset_now(engine, pts)).count() > 0)
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(offset, std::chrono::milliseconds(10)));
  }
  // Room in the ring, but never past the block's own time stamp: LibVLC throws away a block
  // that reaches it later than that, so a device that has not started yet (or stands still)
  // must not hold the blocks back; they wait in the ring instead, which holds a second. The
  // device makes room at its own pace: sleep until then (every block waits here once the
  // ring is at its headroom), not in small polls.
  for (;;) {
    const std::size_t queued = engine.buffered();
    if (bridge.interrupt.load() || !before(give_up) || queued + samples <= kRingHeadroom) break;
    const auto until_due = std::chrono::microseconds(pts - libvlc_clock());
    if (until_due.count() <= 0) break;
    const auto frames = static_cast<std::int64_t>((queued + samples - kRingHeadroom) / 2);
    const auto wait = std::min(std::chrono::microseconds(frames * 1'000'000 / audio_output::kProgrammeRate), until_due);
    std::this_thread::sleep_for(std::clamp<std::chrono::microseconds>(wait, std::chrono::milliseconds(1),
                                                                      std::chrono::milliseconds(50)));
  }

  // After the server ran dry everything queued is heard later by as long as it stood still:
  // the oldest queued sound (late as well) gives way first, then the block's start. A
  // device that is not pulling would gain nothing from it.
  const auto stalled = engine.stalled();
  const auto debt = std::chrono::duration_cast<std::chrono::microseconds>(stalled - bridge.stall_seen.load());
  if (debt < kSyncTolerance || !engine.device_pulling()) return 0;
  bridge.stall_seen = stalled;
  const auto late_frames = static_cast<std::size_t>(debt.count()) * audio_output::kProgrammeRate / 1'000'000;
  const std::size_t dropped = engine.drop_oldest(2 * late_frames);
  const std::size_t skip = std::min(2 * late_frames - dropped, samples);
  engine.note_late_block(dropped + skip);
  return skip;
}

void audio_play_cb(void* opaque, const void* samples, unsigned count, int64_t pts) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (!bridge || !bridge->engine || !samples || count == 0) return;
  ask_delivery_priority(*bridge);
  const std::size_t n = static_cast<std::size_t>(count) * 2;
  const std::size_t skip = pts > 0 ? pace_block(*bridge, pts, n) : 0;
  if (skip >= n) return;
  std::vector<float> buffer(n - skip);
  s16_to_float(static_cast<const std::int16_t*>(samples) + skip, buffer.size(), buffer.data());
  // Onto an empty ring: the programme (re)starts here, and need not wait behind silence the
  // device has queued meanwhile.
  if (bridge->engine->buffered() == 0) bridge->engine->begin_programme();
  bridge->engine->push_samples(buffer);
}

void audio_pause_cb(void*, int64_t) {}

void audio_resume_cb(void* opaque, int64_t) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (!bridge || !bridge->engine) return;
  // The device may have stood still while nothing played; that is no reason to cut into the
  // sound that follows.
  bridge->stall_seen = bridge->engine->stalled();
  bridge->engine->wake();
}

void audio_flush_cb(void* opaque, int64_t) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (bridge && bridge->engine) bridge->engine->clear_buffer();
}

void audio_drain_cb(void* opaque) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (!bridge || !bridge->engine) return;
  auto& engine = *bridge->engine;
  const auto give_up = std::chrono::steady_clock::now() + kMaxDrainWait;
  while (!bridge->interrupt.load() && engine.buffered() > 0 && before(give_up))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Then the device's own queue: the last samples went out with the latest device buffer,
  // and the device keeps running on silence after them. What follows the end (a stop, the
  // next entry) drops what the device still holds, so the wait allows for the clock's
  // jitter on top.
  constexpr auto kDrainMargin = std::chrono::milliseconds(30);
  const auto heard = std::chrono::steady_clock::now() + engine.device_delay() + kDrainMargin;
  while (!bridge->interrupt.load() && before(std::min(heard, give_up)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine.report_losses();
}

}  // namespace vlc
