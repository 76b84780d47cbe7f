/*
 * Checks how volume, mute and loop travel between the settings file and the running player.
 * restore_from reads the file and stores the values into the engine; after that a setter takes
 * effect at once and marks the state dirty. One write follows when no further change has come for
 * a while, and save_if_unsaved writes without waiting. A failed write leaves the state dirty, so a
 * later save can still store it. The tests run on real time, with sleeps chosen around the quiet
 * period.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "settings/config.hpp"
#include "settings/player_prefs.hpp"
#include "support/support.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(PlayerPrefsRestore, ValuesFromTheSettingsObject) {
  struct Case {
    const char* stored;
    std::uint32_t volume;
    bool muted;
    bool loop;
  };
  // The volume is rounded first and then limited to 0 to 100: 55.5 gives 56, 0.5 gives 1, and -0.5
  // gives -1 and so 0. A value of the wrong type is not converted but replaced by its default, 80
  // or false, and so is everything when the settings are not an object.
  const Case cases[] = {
      {R"({"volume": 55.5})", 56, false, false},
      {R"({"volume": 100.4})", 100, false, false},
      {R"({"volume": -3})", 0, false, false},
      {R"({"volume": 250})", 100, false, false},
      {R"({"volume": "70"})", 80, false, false},
      {R"({"volume": 0.5, "muted": true, "loop": true})", 1, true, true},
      {R"({"volume": -0.5})", 0, false, false},
      {R"({"muted": "true", "loop": 1})", 80, false, false},
      {R"({})", 80, false, false},
      {R"([1, 2])", 80, false, false},
  };
  for (const auto& c : cases) {
    auto r = player_prefs::read_values(json::parse(c.stored));
    EXPECT_EQ(r.volume, c.volume) << c.stored;
    EXPECT_EQ(r.muted, c.muted) << c.stored;
    EXPECT_EQ(r.loop, c.loop) << c.stored;
  }
}

// Watches the settings file and counts how often it was replaced (each write renames a new
// file into place, so the inode changes).
struct WriteWatcher {
  explicit WriteWatcher(fs::path p) : path(std::move(p)), thread([this] { run(); }) {}
  // The flag has to be set before the join, or the loop would never end. Destroying a thread that
  // was not joined would terminate the program.
  ~WriteWatcher() {
    stop = true;
    thread.join();
  }
  void run() {
    // A missing file counts as inode 0, so creating it is seen as a write as well.
    ino_t last = inode();
    while (!stop) {
      ino_t now = inode();
      if (now != last) {
        std::lock_guard lock(mutex);
        writes.push_back(std::chrono::steady_clock::now());
        last = now;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  ino_t inode() const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::chrono::steady_clock::time_point> taken() {
    std::lock_guard lock(mutex);
    return writes;
  }
  fs::path path;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> writes;
  // Declared last because the thread starts in the constructor and run() uses the members above at
  // once.
  std::thread thread;
};

class PlayerPrefsTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path file = dir.path() / "settings.json";
  // The engine is constructed with the hub, so the hub must come first and be destroyed last.
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine{hub};
};

TEST_F(PlayerPrefsTest, RestoreStoresIntoTheEngine) {
  ASSERT_TRUE(config::save_to(file, json{{"volume", 33}, {"muted", true}, {"loop", true}}));
  auto prefs = player_prefs::PlayerPrefs::restore_from(file, engine);
  EXPECT_EQ(engine.volume.load(), 33u);
  EXPECT_TRUE(engine.muted.load());
  EXPECT_TRUE(prefs->looping());
  // Restoring is not a change, so it must not cause a write.
  EXPECT_FALSE(prefs->shared().dirty.load());
}

// The changes come 100 ms apart, shorter than the quiet period, so each one starts the wait again.
// Only the last value, 10 + 9 = 19, reaches the file, together with mute and loop.
TEST_F(PlayerPrefsTest, BurstOfChangesGivesOneWriteAfterTheQuietPeriod) {
  auto prefs = player_prefs::PlayerPrefs::restore_from(file, engine);
  WriteWatcher watcher(file);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    prefs->set_volume(10 + i);
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(700ms);
  auto writes = watcher.taken();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_GE(writes[0] - last, 390ms);
  auto stored = config::load_from(file);
  EXPECT_EQ(stored["volume"], 19);
  EXPECT_EQ(stored["muted"], false);
  EXPECT_EQ(stored["loop"], false);
}

TEST_F(PlayerPrefsTest, SameValueAgainStillWritesAndVolumeIsCapped) {
  ASSERT_TRUE(config::save_to(file, json{{"volume", 100}}));
  auto prefs = player_prefs::PlayerPrefs::restore_from(file, engine);
  WriteWatcher watcher(file);
  // 150 is capped to 100, which is what the file already holds, yet the setter still counts as a
  // change and one write follows.
  prefs->set_volume(150);
  EXPECT_EQ(engine.volume.load(), 100u);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(watcher.taken().size(), 1u);
  EXPECT_EQ(config::load_from(file)["volume"], 100);
}

TEST_F(PlayerPrefsTest, SaveAtCloseWritesAChangeMadeJustBefore) {
  auto prefs = player_prefs::PlayerPrefs::restore_from(file, engine);
  prefs->set_muted(true);
  prefs->set_loop(true);
  // 100 ms is within the quiet period, so the delayed write has not happened yet and the save
  // below has to do it.
  std::this_thread::sleep_for(100ms);
  prefs->shared().save_if_unsaved();  // what closing the window does
  auto stored = config::load_from(file);
  EXPECT_EQ(stored["muted"], true);
  EXPECT_EQ(stored["loop"], true);
  EXPECT_FALSE(prefs->shared().dirty.load());
}

TEST_F(PlayerPrefsTest, FailedWriteWarnsAndStaysDirty) {
  test_support::ScopedCapture capture;
  fs::create_directory(dir.path() / "settings.tmp");  // the temporary file cannot be written
  auto prefs = player_prefs::PlayerPrefs::restore_from(file, engine);
  prefs->set_volume(42);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(capture.sink().contains("player prefs: volume, mute and loop not saved: failed to write temporary settings"));
  EXPECT_TRUE(prefs->shared().dirty.load());
  EXPECT_EQ(engine.volume.load(), 42u);  // in force for the running program
  fs::remove(dir.path() / "settings.tmp");
  // With the obstacle gone, the dirty mark alone is enough to store the 42 without setting it
  // again.
  prefs->shared().save_if_unsaved();
  EXPECT_EQ(config::load_from(file)["volume"], 42);
}

}  // namespace
