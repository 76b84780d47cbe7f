/*
 * Restores volume, mute and loop into live state and writes later changes back from a background
 * thread. Setters store the value, raise a dirty flag and send a wake-up; the writer waits for a
 * pause, then saves all three together. The shared state is reference-counted, so the detached
 * writer keeps it when the owner goes away.
 */
#include "settings/player_prefs.hpp"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_output.hpp"
#include "settings/config.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace player_prefs {

void WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  cv_.notify_one();
}

void WakeChannel::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_ > 0; });
  // Any number of sends collapse into one wake-up here; a send made before the wait is still
  // counted.
  pending_ = 0;
}

bool WakeChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [&] { return pending_ > 0; })) return false;
  pending_ = 0;
  return true;
}

void Shared::save_if_unsaved() {
  // Cleared before the values are read, so a change made during the write raises the flag again
  // and is not lost.
  if (!dirty.exchange(false)) return;
  auto written = config::update_at(path, engine.volume.load(), engine.muted.load(), loop.load());
  if (!written) {
    dirty.store(true);
    logging::get("player_prefs")->warn("player prefs: volume, mute and loop not saved: {}", written.error());
  }
}

Restored read_values(const nlohmann::json& settings) {
  Restored r;
  if (!settings.is_object()) return r;
  if (auto it = settings.find("volume"); it != settings.end() && it->is_number()) {
    double v = std::round(it->get<double>());  // halves away from zero
    // 42.5 becomes 43, -3 becomes 0 and 130 becomes 100.
    r.volume = static_cast<std::uint32_t>(std::clamp(v, 0.0, 100.0));
  }
  if (auto it = settings.find("muted"); it != settings.end() && it->is_boolean()) r.muted = it->get<bool>();
  if (auto it = settings.find("loop"); it != settings.end() && it->is_boolean()) r.loop = it->get<bool>();
  return r;
}

namespace {

void writer(std::shared_ptr<Shared> shared, std::shared_ptr<WakeChannel> wake) {
  thread_name::set("player-prefs");
  for (;;) {
    // Changes at 0, 300 and 600 ms give one write at about 1000 ms.
    wake->wait();
    // Every wake-up restarts the quiet period; the file is written once it stays quiet.
    while (wake->wait_until(std::chrono::steady_clock::now() + kQuietPeriod)) {
    }
    shared->save_if_unsaved();
  }
}

}  // namespace

std::unique_ptr<PlayerPrefs> PlayerPrefs::restore(audio_output::AudioOutputEngine& engine) {
  return restore_from(config::settings_path(), engine);
}

std::unique_ptr<PlayerPrefs> PlayerPrefs::restore_from(const std::filesystem::path& path,
                                                       audio_output::AudioOutputEngine& engine) {
  auto values = read_values(config::load_from(path));
  // Stored directly rather than through the setters, so restoring marks nothing dirty and causes
  // no write.
  engine.volume.store(values.volume);
  engine.muted.store(values.muted);
  engine.apply_level();

  std::unique_ptr<PlayerPrefs> prefs(new PlayerPrefs);
  prefs->shared_ = std::shared_ptr<Shared>(new Shared{path, engine, {}, {}});
  prefs->shared_->loop.store(values.loop);
  prefs->wake_ = std::make_shared<WakeChannel>();
  try {
    std::thread(writer, prefs->shared_, prefs->wake_).detach();
  } catch (const std::system_error& e) {
    logging::get("player_prefs")->error("player prefs: writer not started, changes are saved at exit only: {}",
                                        e.what());
  }
  return prefs;
}

void PlayerPrefs::set_volume(std::uint64_t percent) {
  // Limited while still 64 bits wide: 4294967296 gives 100, where narrowing first would give 0.
  shared_->engine.volume.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 100)));
  shared_->engine.apply_level();
  // Raised after the value is stored and before the wake-up, so a writer that clears the flag also
  // sees the new value.
  shared_->dirty.store(true);
  wake_->send();
}

void PlayerPrefs::set_muted(bool muted) {
  shared_->engine.muted.store(muted);
  shared_->engine.apply_level();
  shared_->dirty.store(true);
  wake_->send();
}

void PlayerPrefs::set_loop(bool on) {
  shared_->loop.store(on);
  shared_->dirty.store(true);
  wake_->send();
}

}  // namespace player_prefs
