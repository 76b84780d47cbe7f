#pragma once
// Volume, mute and loop survive a restart: restored once at start into the output engine and
// written back by the "player-prefs" thread 400 ms after the last change of a burst.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

namespace audio_output {
class AudioOutputEngine;
}

namespace player_prefs {

inline constexpr std::uint32_t kDefaultVolume = 80;
inline constexpr std::chrono::milliseconds kQuietPeriod{400};

// Wake-ups for the writer: never lost, never blocking the sender.
class WakeChannel {
 public:
  void send();
  // Waits for a wake-up; with a deadline, false when it passed first.
  void wait();
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
};

struct Shared {
  std::filesystem::path path;
  audio_output::AudioOutputEngine& engine;
  std::atomic<bool> loop{false};
  std::atomic<bool> dirty{false};

  // Writes volume, mute and loop when they changed since the last save; a failed write
  // leaves them dirty and logs "player prefs: volume, mute and loop not saved: {}".
  void save_if_unsaved();
};

// The values restore() reads from a settings object: volume rounded half away from zero and
// clamped to 0..100 (80 when missing or not a number), muted and loop when JSON bools.
struct Restored {
  std::uint32_t volume = kDefaultVolume;
  bool muted = false;
  bool loop = false;
};
Restored read_values(const nlohmann::json& settings);

class PlayerPrefs {
 public:
  // Reads settings.json of config::config_dir(), stores volume and mute in the engine and
  // starts the writer. Never fails.
  static std::unique_ptr<PlayerPrefs> restore(audio_output::AudioOutputEngine& engine);
  static std::unique_ptr<PlayerPrefs> restore_from(const std::filesystem::path& path,
                                                   audio_output::AudioOutputEngine& engine);

  // Any thread: store the value, mark dirty, wake the writer (no file work here).
  void set_volume(std::uint64_t percent);
  void set_muted(bool muted);
  void set_loop(bool on);

  bool looping() const { return shared_->loop.load(); }
  Shared& shared() { return *shared_; }
  void wake() { wake_->send(); }

 private:
  PlayerPrefs() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WakeChannel> wake_;
};

}  // namespace player_prefs
