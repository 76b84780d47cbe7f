// The program as a process: its exit codes and messages, the close request, the watchdog
// and the second start. The test program runs the real start-up around the test pages.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/config.hpp"
#include "app/startup.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs binaries as child processes and judges them from outside, by exit code, output lines,
// standard error and saved files. Sandbox supplies a fresh home, runtime folder and environment;
// Child spawns the binary with them and collects its output through two pipes. Tests declare the
// Sandbox before its children, so the children are destroyed first. Standard error is collected
// only while wait() runs, so err() is meaningful after it, whereas line() reads standard output as
// it comes.
extern char** environ;

namespace {

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// A child process with its standard output and error read through pipes.
class Child {
 public:
  // The child inherits this process's environment with env_changes laid over it: a value sets a
  // variable, nullopt removes it. argv[0] must be a path, since posix_spawn does not search PATH.
  Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env_changes,
        const fs::path& cwd) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // The pointers go into env_strings, so they are taken only once that vector is complete; a
    // later push_back could move the strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of every spawned program; the copies dup2 makes as 1 and 2
    // lack the flag and survive. A stray write end in another child would hold back end-of-file.
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The folder changes in the child alone, so relative file arguments resolve against cwd while
    // the test program stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn failed");
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // Once status_ is set the process is already reaped and its number may belong to another
    // process, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, or nullopt after the time-out or at its end.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole call, so output arriving in pieces does not extend the
    // time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A single read can bring several lines, so the buffer is searched before the pipe is read
      // again. Text without a closing newline stays buffered.
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        auto l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(out_, out_buf_, left)) return std::nullopt;
    }
  }

  // Waits for the exit; the exit code, or nullopt after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL (9) gives
        // 137, which no test here mistakes for an expected exit code.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What the child wrote just before it ended may still be in the pipes.
        drain();
        return status_;
      }
      // Paces the loop and also empties both pipes while the child runs; a child blocked on a full
      // pipe would never exit.
      drain(20ms);
    }
    return std::nullopt;
  }

  const std::string& err() const { return err_buf_; }

 private:
  // True only when bytes were appended; time-out, end-of-file and error all give false. A time-out
  // of 0 takes what is there without waiting.
  static bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void drain(std::chrono::milliseconds wait = 0ms) {
    while (read_some(err_, err_buf_, wait)) wait = 0ms;
    while (read_some(out_, out_buf_, 0ms)) {
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  // Empty until wait() has reaped the child; the destructor relies on this.
  std::optional<int> status_;
};

// A private home and runtime folder for one test's processes.
struct Sandbox {
  // Members initialise in this order, and each path is built from the ones above it.
  test_support::TempDir dir;
  // Canonical, because tests compare these paths with the ones the program prints, and a symbolic
  // link in the temporary path would make them differ.
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path runtime = root / "run";
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  }
  fs::path settings() const { return home / "Library/Application Support/Quorvel/Sorvanta/Player/settings.json"; }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// leave the test.
#define REQUIRE_DISPLAY() \
  if (!have_display()) GTEST_SKIP() << "no X display (run through scripts/test)"

TEST(StartupProcess, ExitCode101WhenTheApplicationCannotBeBuilt) {
  Sandbox box;
  auto env = box.env();
  // Both variables go, so the failure is the same on a machine that has a display.
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Child child({PLAYER_BIN}, env, box.root);
  EXPECT_EQ(child.wait(20s), 101);
  EXPECT_NE(child.err().find("error while building Sorvanta Player: cannot open display"), std::string::npos)
      << child.err();
}

// The program itself needs none of the window's libraries at load: it opens them as a module
// after its start, from beside itself. Without that module it ends with 101 and says why.
TEST(StartupProcess, TheWindowsLibrariesAreAModuleTheProgramOpensAfterItsStart) {
  Sandbox box;
  {
    Child readelf({"/usr/bin/readelf", "-d", PLAYER_BIN}, {}, box.root);
    std::string needed;
    while (auto l = readelf.line(20s)) needed += *l + "\n";
    ASSERT_EQ(readelf.wait(20s), 0);
    // Guards the loop below: with empty readelf output, every "not found" check would pass.
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libsoup", "libcairo"})
      EXPECT_EQ(needed.find(library), std::string::npos) << library << " in\n" << needed;
  }

  const fs::path lone = box.root / "bin" / "sorvanta-player";
  fs::create_directories(lone.parent_path());
  std::error_code linked;
  // The second name puts the program in a folder without the module. A hard link cannot cross file
  // systems, hence the copy as fallback.
  fs::create_hard_link(PLAYER_BIN, lone, linked);
  if (linked) fs::copy_file(PLAYER_BIN, lone);
  Child child({lone.string()}, box.env(), box.root);
  EXPECT_EQ(child.wait(20s), 101);
  EXPECT_NE(child.err().find("cannot load the window module " + (lone.parent_path() / "sorvanta-shell.so").string()),
            std::string::npos)
      << child.err();
}

// The program logs nowhere unless SORVANTA_LOG names a level; then the lines from that level
// up go to standard error, control characters (here of a file name) escaped.
TEST(StartupProcess, SorvantaLogWritesTheLogToStandardErrorAtItsLevel) {
  Sandbox box;
  const std::string name = "clip\x1b[31mred.wav";
  test_support::write_file(box.root / name, "x");
  // The doubled backslash makes this the literal text \x1B, the escaped form expected in the log,
  // while the file name holds the real control byte. The argument is relative, the logged path
  // absolute.
  const std::string info_line = "[app] [info] CLI startup media: " + (box.root / "clip\\x1B[31mred.wav").string();
  const std::string unknown = "SORVANTA_LOG: unknown level";
  struct Case {
    std::optional<std::string> level;
    bool logged, refused;
  };
  // The line looked for has level info, so "info" and "debug" let it through and "warning" and
  // "error" hold it back. "loud" and "off" are both refused as unknown levels.
  const Case cases[] = {
      {std::nullopt, false, false}, {"", false, false},     {"info", true, false}, {"debug", true, false},
      {"warning", false, false},    {"error", false, false}, {"loud", false, true}, {"off", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.value_or("(unset)"));
    auto env = box.env();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["SORVANTA_LOG"] = c.level;
    Child child({PLAYER_BIN, name}, env, box.root);
    EXPECT_EQ(child.wait(20s), 101);
    const std::string& err = child.err();
    EXPECT_EQ(err.find(info_line) != std::string::npos, c.logged) << err;
    EXPECT_EQ(err.find(unknown) != std::string::npos, c.refused) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "a control character reached the terminal";
    EXPECT_NE(err.find("error while building Sorvanta Player: cannot open display"), std::string::npos) << err;
    if (!c.level || c.level->empty()) {
      // Without the variable standard error holds the fatal message alone.
      EXPECT_TRUE(err.starts_with("error while building Sorvanta Player: cannot open display")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

TEST(StartupProcess, ClosingTheWindowSavesTheChangedVolumeAndExitsWith0) {
  REQUIRE_DISPLAY();
  Sandbox box;
  Child child({SHELL_TEST_APP, "--page=close.html"}, box.env(), box.root);
  ASSERT_EQ(child.wait(30s), 0) << child.err();
  auto settings = config::load_from(box.settings());
  EXPECT_EQ(settings["volume"], 37) << settings.dump();
  // The window state is remembered beside the settings, without visibility.
  auto state = config::load_from(box.settings().parent_path() / "window-state.json");
  EXPECT_EQ(state["main"]["width"], 1280) << state.dump();
  EXPECT_FALSE(state["main"].contains("visible"));
}

TEST(StartupProcess, ASecondStartHandsItsFileToTheFirstAndExits) {
  REQUIRE_DISPLAY();
  Sandbox box;
  // The options are passed over, the first file name is taken and the second dropped.
  Child first({SHELL_TEST_APP, "--page=second.html", "-x", "first.mp4", "ignored.mp4"}, box.env(), box.root);
  const auto first_file = (box.root / "first.mp4").string();
  EXPECT_EQ(first.line(), "startup " + nlohmann::json(first_file).dump()) << first.err();
  EXPECT_EQ(first.line(), "again null");
  // The later starts wait for this line, so they meet a first instance that is already up.
  ASSERT_EQ(first.line(), "ready");

  // Only options: the running window is shown, nothing is opened.
  Child options_only({SHELL_TEST_APP, "--page=second.html", "-x"}, box.env(), box.root);
  EXPECT_EQ(options_only.wait(20s), 0) << options_only.err();

  fs::create_directories(box.root / "media");
  test_support::write_file(box.root / "media" / "b.mp4", "x");
  // Runs in media with a bare file name, so the path handed over must be resolved against the
  // second process's folder, not the first's.
  Child second({SHELL_TEST_APP, "--page=second.html", "-y", "b.mp4"}, box.env(), box.root / "media");
  EXPECT_EQ(second.wait(20s), 0) << second.err();
  const auto handed = (box.root / "media" / "b.mp4").string();
  // Being the very next line, it also shows that the options-only start made the page print
  // nothing.
  EXPECT_EQ(first.line(), "open-file " + handed);
  EXPECT_EQ(first.line(), "parked " + nlohmann::json(handed).dump());
}

// Slow by nature: the watchdog waits its full 45 s.
TEST(StartupProcess, WatchdogEndsAProcessWhoseWindowIsNeverShownWith5) {
  REQUIRE_DISPLAY();
  Sandbox box;
  auto started = std::chrono::steady_clock::now();
  Child child({SHELL_TEST_APP, "--page=harness.html"}, box.env(), box.root);
  EXPECT_EQ(child.wait(70s), 5) << child.err();
  // Shows that the exit came from the long wait and not from an early failure; one second is left
  // for timing tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 44s);
  EXPECT_NE(child.err().find(startup_guard::watchdog_message("Sorvanta Player", 45)), std::string::npos)
      << child.err();
  // Spelled out in full, so this check does not depend on what watchdog_message() returns.
  EXPECT_NE(child.err().find("Sorvanta Player could not bring up its window within 45 seconds and will close.\n\n"
                             "Please start it again."),
            std::string::npos);
}

}  // namespace
