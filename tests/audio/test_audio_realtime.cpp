// Real-time scheduling of the render thread when the process may not set it itself: a thread
// that has given up root's rights asks RealtimeKit, here a stand-in on a private message bus
// that grants the request as the real service does (it sets the thread's policy); with no bus
// at all the thread keeps its normal priority after one warning; a thread granted it that
// then runs past the kernel's limit is put back to normal priority, and the process lives on.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "audio/realtime.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using audio_output::ThreadScheduling;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs `body` on a thread of its own whose credentials (on Linux a thread's own) are those of
// an ordinary user, with RLIMIT_RTPRIO at 0: it may not ask for a real-time policy itself.
// The saved user stays root, so the thread can take root back before it ends.
template <class F>
void as_ordinary_user(F body) {
  rlimit rtprio{};
  ::getrlimit(RLIMIT_RTPRIO, &rtprio);
  rlimit none = rtprio;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_RTPRIO, &none);
  std::thread t([&] {
    const bool dropped = ::syscall(SYS_setresuid, 65534, 65534, 0) == 0;
    body();
    if (dropped) ::syscall(SYS_setresuid, 0, 0, 0);
  });
  t.join();
  ::setrlimit(RLIMIT_RTPRIO, &rtprio);
}

// Restores the process's RLIMIT_RTTIME after a test lowered it.
class KeepRtTime {
 public:
  KeepRtTime() { ::getrlimit(RLIMIT_RTTIME, &saved_); }
  ~KeepRtTime() { ::setrlimit(RLIMIT_RTTIME, &saved_); }

 private:
  rlimit saved_{};
};

bool running_as_root() { return ::geteuid() == 0; }

TEST(RenderScheduling, WithNeitherPathTheThreadKeepsItsPriorityAfterOneWarning) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to take a thread's rights away";
  KeepRtTime keep;
  test_support::TempDir dir;
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  test_support::ScopedCapture capture;
  ThreadScheduling got;
  int policy = -1;
  as_ordinary_user([&] {
    got = audio_output::make_thread_realtime(this_thread_id());
    policy = ::sched_getscheduler(0);
  });
  EXPECT_FALSE(got.realtime());
  EXPECT_EQ(got.policy, SCHED_OTHER);
  EXPECT_EQ(policy, SCHED_OTHER);
  EXPECT_TRUE(got.refused.contains("RealtimeKit")) << got.refused;
  int warnings = 0;
  for (const auto& line : capture.sink().lines())
    if (line.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_TRUE(line.text.contains("keeps its normal priority")) << line.text;
    }
  EXPECT_EQ(warnings, 1);
  // The kernel's limit is set all the same.
  rlimit rttime{};
  ::getrlimit(RLIMIT_RTTIME, &rttime);
  EXPECT_LE(rttime.rlim_max, static_cast<rlim_t>(audio_output::kRenderRtTime.count()));
}

// A RealtimeKit stand-in: owns the service's name on a private bus, answers its two
// properties and grants MakeThreadRealtimeWithPID with SCHED_RR, as the service does.
class FakeRealtimeKit {
 public:
  static constexpr int kMaxPriority = audio_output::kRenderPriority - 1;
  static constexpr std::int64_t kRtTimeMax = 150'000;

  explicit FakeRealtimeKit(const std::filesystem::path& dir) : socket_(dir / "bus") {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><listen>unix:path=" << socket_.string() << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::string arg = "--config-file=" + config.string();
    char name[] = "dbus-daemon";
    char nofork[] = "--nofork";
    char* argv[] = {name, arg.data(), nofork, nullptr};
    // It keeps none of this process's descriptors, its output among them, and it ends with
    // the thread that made it: a test's process the kernel ended leaves no daemon behind, and
    // the pipes that read the test's output close. Between fork and exec only calls that are
    // safe in the child of a threaded process.
    const int parent = ::getpid();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::close_range(3, ~0u, 0);
      ::execvp("dbus-daemon", argv);
      ::_exit(127);
    }
    if (daemon_ < 0 || !test_support::wait_for([&] { return std::filesystem::exists(socket_); }, 5s)) return;
    ::chmod(dir.c_str(), 0755);
    ::chmod(socket_.c_str(), 0777);
    thread_ = std::thread([this] { serve(); });
    test_support::wait_for([&] { return owned_.load() != 0; }, 5s);
  }
  ~FakeRealtimeKit() {
    if (thread_.joinable()) {
      while (!loop_.load()) std::this_thread::sleep_for(1ms);
      g_main_loop_quit(loop_.load());
      thread_.join();
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return owned_.load() > 0; }
  std::string address() const { return "unix:path=" + socket_.string(); }

  std::atomic<std::uint64_t> process{0}, thread{0};
  std::atomic<std::uint32_t> priority{0};
  std::atomic<int> calls{0};

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      static const char* kInterface =
          "<node><interface name='org.freedesktop.RealtimeKit1'>"
          "<method name='MakeThreadRealtimeWithPID'><arg type='t' direction='in'/><arg type='t' direction='in'/>"
          "<arg type='u' direction='in'/></method>"
          "<property name='MaxRealtimePriority' type='i' access='read'/>"
          "<property name='RTTimeUSecMax' type='x' access='read'/></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeRealtimeKit::on_call, &FakeRealtimeKit::on_property, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/RealtimeKit1", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      loop_ = g_main_loop_new(context, FALSE);
      owned_ = reply ? 1 : -1;
      g_main_loop_run(loop_.load());
      g_main_loop_unref(loop_.load());
      g_dbus_node_info_unref(info);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    } else {
      g_clear_error(&error);
      loop_ = g_main_loop_new(context, FALSE);
      owned_ = -1;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeRealtimeKit*>(user);
    if (std::string_view(method) != "MakeThreadRealtimeWithPID") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    guint64 process = 0, thread = 0;
    guint32 priority = 0;
    g_variant_get(parameters, "(ttu)", &process, &thread, &priority);
    self->process = process;
    self->thread = thread;
    self->priority = priority;
    ++self->calls;
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    if (process != static_cast<guint64>(::getpid()) || priority > kMaxPriority ||
        ::sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer) {
    if (std::string_view(name) == "MaxRealtimePriority") return g_variant_new_int32(kMaxPriority);
    return g_variant_new_int64(kRtTimeMax);
  }

  std::filesystem::path socket_;
  pid_t daemon_ = -1;
  std::thread thread_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<int> owned_{0};
};

TEST(RenderScheduling, AThreadThatMayNotSetItItselfAsksRealtimeKitWithinItsCeilings) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to take a thread's rights away";
  if (::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
  KeepRtTime keep;
  test_support::TempDir dir;
  FakeRealtimeKit rtkit(dir.path());
  ASSERT_TRUE(rtkit.ready()) << "the private bus or the stand-in did not come up";
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", rtkit.address());
  ThreadScheduling got;
  pid_t tid = 0;
  int policy = -1;
  sched_param param{};
  as_ordinary_user([&] {
    tid = this_thread_id();
    got = audio_output::make_thread_realtime(tid);
    policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    ::sched_getparam(0, &param);
  });
  EXPECT_EQ(got.via, "RealtimeKit") << audio_output::describe(got);
  EXPECT_EQ(got.policy, SCHED_RR);
  EXPECT_EQ(policy, SCHED_RR);
  // Its ceiling, not ours, where it is lower.
  EXPECT_EQ(got.priority, FakeRealtimeKit::kMaxPriority);
  EXPECT_EQ(param.sched_priority, FakeRealtimeKit::kMaxPriority);
  EXPECT_EQ(rtkit.calls.load(), 1);
  EXPECT_EQ(rtkit.process.load(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(rtkit.thread.load(), static_cast<std::uint64_t>(tid));
  rlimit rttime{};
  ::getrlimit(RLIMIT_RTTIME, &rttime);
  EXPECT_LE(rttime.rlim_cur, static_cast<rlim_t>(FakeRealtimeKit::kRtTimeMax));
  EXPECT_LE(rttime.rlim_max, static_cast<rlim_t>(FakeRealtimeKit::kRtTimeMax));
}

// CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Made real-time through the stand-in, under the limit it names, the thread runs without
// blocking for twice the hard limit. Answers 0 when it has gone back to normal priority and
// the process is still here to say so; the kernel ends a process whose real-time thread
// passes the soft limit unhandled (SIGXCPU) or the hard one (SIGKILL).
int run_past_the_realtime_limit() {
  test_support::TempDir dir;
  FakeRealtimeKit rtkit(dir.path());
  if (!rtkit.ready()) return 2;
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", rtkit.address());
  int code = 3;
  as_ordinary_user([&] {
    const ThreadScheduling got = audio_output::make_thread_realtime(this_thread_id());
    if (!got.realtime()) {
      code = 4;
      return;
    }
    const auto start = thread_cpu_time();
    while (thread_cpu_time() - start < 2 * std::chrono::microseconds(FakeRealtimeKit::kRtTimeMax)) {
    }
    code = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER ? 0 : 5;
  });
  return code;
}

TEST(RenderScheduling, AThreadThatRunsPastItsRealTimeLimitGoesBackToNormalPriority) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to take a thread's rights away";
  if (::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
  // In a process of its own: the limit is the whole process's, and a failure ends it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_past_the_realtime_limit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
