#include "audio/realtime.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/log.hpp"

namespace audio_output {

namespace {

auto logger() { return logging::get("audio_output"); }

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

std::string policy_name(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    default: return fmt::format("policy {}", policy);
  }
}

// The thread's policy and priority as the kernel has them now.
void read_back(pid_t tid, ThreadScheduling& s) {
  const int policy = ::sched_getscheduler(tid);
  if (policy >= 0) s.policy = policy & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  if (::sched_getparam(tid, &param) == 0) s.priority = param.sched_priority;
}

// The threads made real-time here, for the SIGXCPU handler; 0 marks a free place.
std::array<std::atomic<pid_t>, 16> realtime_threads{};

void remember_realtime(pid_t tid) {
  // A decoder's delivering thread lives as long as its media: places of threads that have
  // ended are given up first.
  for (auto& slot : realtime_threads) {
    pid_t held = slot.load();
    if (held != 0 && held != tid && ::syscall(SYS_tgkill, ::getpid(), held, 0) != 0 && errno == ESRCH)
      slot.compare_exchange_strong(held, 0);
  }
  for (auto& slot : realtime_threads) {
    pid_t free = 0;
    if (slot.load() == tid || slot.compare_exchange_strong(free, tid)) return;
  }
}

// The kernel sends SIGXCPU when a real-time thread has run for the soft RLIMIT_RTTIME without
// blocking, and ends the process at the hard one. A render thread that ran that long is not
// doing a render thread's work: every thread made real-time here goes back to normal
// priority, where the limit no longer counts, and the program plays on. Only system calls.
// The threads were given their policy with SCHED_RESET_ON_FORK (by us or by RealtimeKit),
// and a process without CAP_SYS_NICE may not clear that flag: asked without it, the kernel
// refuses the change and ends the process at the hard limit.
void on_realtime_overrun(int) {
  const int saved = errno;
  sched_param normal{};
  for (auto& slot : realtime_threads)
    if (const pid_t tid = slot.load(); tid != 0)
      ::syscall(SYS_sched_setscheduler, tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  errno = saved;
}

std::string catch_realtime_overrun() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_realtime_overrun;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGXCPU, &action, nullptr) != 0)
      failure = fmt::format("catching SIGXCPU failed: {}", std::strerror(errno));
  });
  return failure;
}

// Lowers the process's RLIMIT_RTTIME to `limit` as its hard value and to kRenderRtSoft, or
// three quarters of the hard value, as its soft one (never raises either); answers an error,
// or nothing.
std::string limit_rttime(std::chrono::microseconds limit) {
  if (auto failure = catch_realtime_overrun(); !failure.empty()) return failure;
  rlimit current{};
  if (::getrlimit(RLIMIT_RTTIME, &current) != 0) return fmt::format("reading RLIMIT_RTTIME failed: {}", std::strerror(errno));
  const auto wanted = static_cast<rlim_t>(limit.count());
  rlimit next = current;
  if (next.rlim_max == RLIM_INFINITY || next.rlim_max > wanted) next.rlim_max = wanted;
  // The soft limit lies below the hard one, or the kernel ends the process without a SIGXCPU.
  const auto soft = std::min(static_cast<rlim_t>(kRenderRtSoft.count()), next.rlim_max / 4 * 3);
  if (next.rlim_cur == RLIM_INFINITY || next.rlim_cur > soft) next.rlim_cur = soft;
  if (next.rlim_cur == current.rlim_cur && next.rlim_max == current.rlim_max) return {};
  if (::setrlimit(RLIMIT_RTTIME, &next) != 0) return fmt::format("setting RLIMIT_RTTIME failed: {}", std::strerror(errno));
  return {};
}

std::string take_error(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// One property of RealtimeKit's object; none when it cannot be read.
GVariant* rtkit_property(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(kRealtimeKitTimeout.count()), nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Asks RealtimeKit on the system bus; answers an error text, empty on success.
std::string ask_realtimekit(pid_t tid, int& priority) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return fmt::format("no system bus: {}", take_error(error));
  // A system bus that goes away must not end the player (GIO's default for bus connections).
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::string failure;
  // Its ceilings: the priority and the CPU time it grants at most.
  if (GVariant* max = rtkit_property(bus, "MaxRealtimePriority")) {
    if (g_variant_is_of_type(max, G_VARIANT_TYPE_INT32)) priority = std::min(priority, g_variant_get_int32(max));
    g_variant_unref(max);
  }
  if (GVariant* rttime = rtkit_property(bus, "RTTimeUSecMax")) {
    if (g_variant_is_of_type(rttime, G_VARIANT_TYPE_INT64) && g_variant_get_int64(rttime) > 0)
      failure = limit_rttime(std::min(kRenderRtTime, std::chrono::microseconds(g_variant_get_int64(rttime))));
    g_variant_unref(rttime);
  }
  if (failure.empty() && priority >= 1) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtimeWithPID",
        g_variant_new("(ttu)", static_cast<guint64>(::getpid()), static_cast<guint64>(tid),
                      static_cast<guint32>(priority)),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kRealtimeKitTimeout.count()), nullptr, &error);
    if (reply) g_variant_unref(reply);
    else failure = take_error(error);
  } else if (failure.empty()) {
    failure = fmt::format("it grants no real-time priority (at most {})", priority);
  }
  g_object_unref(bus);
  return failure;
}

std::mutex record_mutex;
ThreadScheduling recorded;

}  // namespace

std::string describe(const ThreadScheduling& s) {
  if (s.realtime()) return fmt::format("{} priority {} ({})", policy_name(s.policy), s.priority, s.via);
  if (s.refused.empty()) return policy_name(s.policy);
  return fmt::format("{} (not granted: {})", policy_name(s.policy), s.refused);
}

ThreadScheduling make_thread_realtime(pid_t tid, int priority, std::string_view role) {
  ThreadScheduling s;
  std::string failure;
  sched_param param{};
  param.sched_priority = priority;
  // A process that may set the policy itself keeps its RLIMIT_RTTIME as it is: the limit is
  // the whole process's, and WebKit makes threads of its own real-time (its IPC queues, in
  // this process and, inherited, in its web and network processes), which it never put under
  // a limit and which a short one ends, process and all.
  if (::sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
    s.via = "direct";
  } else {
    const std::string direct = std::strerror(errno);
    // RealtimeKit grants nothing without the kernel's limit in place.
    failure = limit_rttime(kRenderRtTime);
    if (failure.empty()) {
      int granted = priority;
      const std::string rtkit = ask_realtimekit(tid, granted);
      if (rtkit.empty()) s.via = "RealtimeKit";
      else failure = fmt::format("{}; RealtimeKit: {}", direct, rtkit);
    }
  }
  if (s.realtime()) remember_realtime(tid);
  read_back(tid, s);
  if (s.realtime() && s.policy != SCHED_RR && s.policy != SCHED_FIFO) {
    // Granted in name only (a RealtimeKit that answered without acting).
    failure = fmt::format("granted through {}, but the thread still runs {}", s.via, policy_name(s.policy));
    s.via.clear();
  }
  if (!s.realtime()) {
    s.refused = failure;
    logger()->warn("{} keeps its normal priority: real-time scheduling was refused ({})", role, failure);
  } else {
    logger()->info("{} runs {}", role, describe(s));
  }
  return s;
}

ThreadScheduling render_scheduling() {
  std::lock_guard lock(record_mutex);
  return recorded;
}

void record_render_scheduling(const ThreadScheduling& scheduling) {
  std::lock_guard lock(record_mutex);
  recorded = scheduling;
}

}  // namespace audio_output
