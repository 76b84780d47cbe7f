/*
 * Gives tests scoped directories and environment variables, log capture, a hand-driven job queue
 * and a way to call commands. Jobs may be posted to ManualLoop from other threads, but they run on
 * the thread that calls run_pending or run_until. CommandHarness builds on that: it dispatches a
 * command, then drives the loop until the reply callback has filled in the result.
 */
#include "support.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace test_support {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorvanta-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back first, so a directory that a test made read-only can still be
  // emptied. Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An empty
  // old_ records that the variable was unset, so the destructor removes it instead of setting it
  // to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::vector<CaptureSink::Line> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CaptureSink::contains(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Takes no lock itself, as spdlog's base_sink holds its mutex around this call. The name and
// payload are views that last only for the call, hence the string copies.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                    std::string(msg.payload.begin(), msg.payload.end())});
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { logging::attach_sink(sink_); }
ScopedCapture::~ScopedCapture() { logging::detach_sink(sink_); }

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support

namespace test_support {

// After close() the job is refused with false. The waiter is notified once the lock is released,
// so it can take the mutex straight away.
bool ManualLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

// Each job runs without the lock, so it may post further jobs, and those run in this same call. A
// job that always posts itself again would keep it from returning.
void ManualLoop::run_pending() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool ManualLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // False means the deadline passed with the queue still empty. done() is checked only after
    // jobs have run or at the deadline, so a change made on another thread should be followed by a
    // post. The timeout limits the waiting, not the time jobs take.
    if (!cv_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) {
      lock.unlock();
      run_pending();
      return done();
    }
  }
}

void ManualLoop::close() {
  // The jobs are swapped out and destroyed after the lock is released, since destroying their
  // captures may run code that calls post().
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

}  // namespace test_support

namespace test_support {

CommandHarness::CommandHarness(std::vector<commands::Command> table)
    : registry(std::move(table), app, loop, [](std::function<void()> job) { runtime::worker_pool().post(std::move(job)); }) {
  app.loop = &loop;
}

// nullopt means the registry does not know the command. Otherwise the result holds the reply's
// value or its error, with the error "no answer" when the loop timed out first.
std::optional<std::expected<nlohmann::json, nlohmann::json>> CommandHarness::call(std::string name, nlohmann::json args) {
  std::optional<commands::Reply> reply;
  bool known = registry.dispatch(
      {std::move(name), std::move(args), nullptr, [&](commands::Reply r) { reply = std::move(r); }});
  if (!known) return std::nullopt;
  loop.run_until([&] { return reply.has_value(); });
  if (!reply) return std::unexpected(nlohmann::json("no answer"));
  if (*reply) return nlohmann::json(**reply);
  return std::unexpected(nlohmann::json(reply->error()));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one directory per thread here, with the name in its comm file. A thread that ends
  // during the listing can leave an empty name.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(in, n);
      names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

}  // namespace test_support
