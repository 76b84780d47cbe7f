#pragma once
// Real-time scheduling for the device's render thread, as desktop audio clients ask for it:
// SCHED_RR at a modest priority, directly where the process may (root, CAP_SYS_NICE or a
// large enough RLIMIT_RTPRIO), otherwise through RealtimeKit on the system bus. RealtimeKit
// asks for the process's RLIMIT_RTTIME to be set first, so that a real-time thread that runs
// away cannot lock up a core: at its soft limit the thread is put back to normal priority
// (SIGXCPU), before the hard limit at which the kernel would end the process. Where neither path grants it, the thread keeps
// its normal priority and one warning says so.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace audio_output {

// Priority asked for: above everything that runs at normal priority, just below the
// PulseAudio daemon's own device threads (5 by default; PipeWire's run far higher), so the
// server always mixes first; RealtimeKit's usual ceiling is 20.
inline constexpr int kRenderPriority = 4;
// Priority for the thread that delivers a decoder's blocks to the ring (LibVLC's audio
// thread, which waits in the play callback until the ring has room): below the render
// thread, which must never wait behind it, and above everything at normal priority, so that
// its wake-up after that wait is not late by more than the ring holds on a machine whose
// every core is busy. It sleeps between blocks.
inline constexpr int kDeliveryPriority = 2;
// CPU time a real-time thread may use without blocking before the kernel stops the process
// (RealtimeKit's usual ceiling). The render thread blocks every few milliseconds.
inline constexpr std::chrono::microseconds kRenderRtTime{200'000};
// Before that, at the soft limit, the kernel's SIGXCPU drops every thread made real-time here
// back to normal priority, so a runaway costs its priority, not the programme.
inline constexpr std::chrono::microseconds kRenderRtSoft{150'000};
// Longest wait for RealtimeKit's answer.
inline constexpr std::chrono::milliseconds kRealtimeKitTimeout{500};

// How a thread came to be scheduled.
struct ThreadScheduling {
  int policy = 0;          // SCHED_OTHER, SCHED_RR or SCHED_FIFO, as the kernel reports it
  int priority = 0;        // its real-time priority (0 for SCHED_OTHER)
  std::string via;         // "direct", "RealtimeKit", or empty when no real-time policy was granted
  std::string refused;     // why not, when `via` is empty
  bool realtime() const { return !via.empty(); }
};

// "SCHED_RR priority 10 (direct)", "SCHED_OTHER (not granted: ...)".
std::string describe(const ThreadScheduling& scheduling);

// Asks for SCHED_RR at `priority` for thread `tid` of this process: directly, then (with
// RLIMIT_RTTIME set) through RealtimeKit. Logs one warning when neither grants it (the
// thread named by `role`). Blocking (up to kRealtimeKitTimeout); any thread.
ThreadScheduling make_thread_realtime(pid_t tid, int priority = kRenderPriority,
                                      std::string_view role = "the audio render thread");

// What the render thread of the system's audio host obtained: the host records it when its
// render thread starts. Policy SCHED_OTHER with an empty `refused` before that.
ThreadScheduling render_scheduling();
void record_render_scheduling(const ThreadScheduling& scheduling);

}  // namespace audio_output
