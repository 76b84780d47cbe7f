/*
 * Each command ends up as a string in one list guarded by a mutex, so the code under test may call
 * from another thread while the test reads. The overrides format their arguments and pass the line
 * to record(); load_file checks its path first and records just the calls it accepts. calls()
 * copies the list under the lock and clear() empties it, while view() and take_meters() answer
 * with default values whatever was called before.
 */
#pragma once
// A player-control stand-in that records each call as a line ("play", "seek_ms 1235") and
// answers load_file with the rules of the real one for local paths.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "control/player_control.hpp"

namespace test_support {

class FakeControl : public osc::PlayerControl {
 public:
  void play() override { record("play"); }
  void pause() override { record("pause"); }
  void stop() override { record("stop"); }
  void seek_ms(std::int64_t ms) override { record(fmt::format("seek_ms {}", ms)); }
  void skip_ms(std::int64_t ms) override { record(fmt::format("skip_ms {}", ms)); }
  void step_frame() override { record("step_frame"); }
  void set_volume(std::uint32_t v) override { record(fmt::format("set_volume {}", v)); }
  void set_mute(bool b) override { record(fmt::format("set_mute {}", b)); }
  void set_loop(bool b) override { record(fmt::format("set_loop {}", b)); }
  void set_fullscreen(bool b) override { record(fmt::format("set_fullscreen {}", b)); }
  void reset_meters() override { record("reset_meters"); }
  std::expected<void, std::string> load_file(std::string_view path, bool autoplay) override {
    std::string p(text::trim(path));
    if (p.empty()) return std::unexpected(std::string("no file given"));
    // A path holding "://" skips both file checks. Otherwise "a.wav" is refused as relative, and
    // an absolute path that names a directory is refused as no regular file.
    if (p.find("://") == std::string::npos) {
      if (!std::filesystem::path(p).is_absolute()) return std::unexpected("not an absolute path: " + p);
      if (!std::filesystem::is_regular_file(p)) return std::unexpected("no such file: " + p);
    }
    record(fmt::format("load_file {} {}", p, autoplay));
    return {};
  }
  osc::PlayerView view() override { return {}; }
  osc::MeterView take_meters() override { return {}; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace test_support
