#pragma once
// Small helpers shared by the test programs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace test_support {

// A fresh private folder, removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A log sink that keeps every message; attach it with logging::attach_sink.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines();
  bool contains(std::string_view text);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Attaches a CaptureSink for the scope.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The names the system holds for this process's threads (15 bytes at most), in no order.
std::vector<std::string> thread_names();


// Asks done() every 10 ms until it holds or the time is up; its last answer.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace test_support

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "commands/main_loop.hpp"

namespace test_support {

// A main loop driven by the test: the thread that created it is the main thread; posted jobs
// run when the test calls run_until / run_pending.
class ManualLoop : public app::MainLoop {
 public:
  bool post(std::function<void()> job) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Runs queued jobs until `done` is true or the time-out passed; answers `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void run_pending();
  void close();  // later posts fail and queued jobs are dropped

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

}  // namespace test_support

#include <expected>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/shared.hpp"

namespace test_support {

// A registry over `table` with a manual main loop and the worker pool; the shared objects
// are whatever the test puts into `app`.
struct CommandHarness {
  ManualLoop loop;
  app::App app;
  commands::Registry registry;

  explicit CommandHarness(std::vector<commands::Command> table);

  // Sends one command and waits for its answer, as plain JSON (the order the page receives is
  // the contract test's business); nullopt for an unknown name.
  std::optional<std::expected<nlohmann::json, nlohmann::json>> call(std::string name,
                                                                     nlohmann::json args = nlohmann::json::object());
};

}  // namespace test_support
