// The allocator set-up of the program's start against LibVLC playing video files one after
// another in the same process, with real parts: files made by ffmpeg, LibVLC's own X11 output
// on the test's X server, the real output engine on the null sink.

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "base/large_allocations.hpp"
#include "player/vlc.hpp"
#include "support/media.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// What the allocator holds from the system and what of it is free, in KiB (every arena).
struct Held {
  long system_kb = 0, free_kb = 0;
};

Held held() {
  const auto m = ::mallinfo2();
  return {static_cast<long>((m.arena + m.hblkhd) / 1024), static_cast<long>(m.fordblks / 1024)};
}

int state(vlc::VlcPlayer& p) {
  std::lock_guard lock(p.lock);
  auto* mp = p.media_player();
  return mp ? libvlc_media_player_get_state(mp) : -1;
}

// A 720p file played to its end again and again: each start makes LibVLC's input, decoder
// and output threads anew, and each set frees its pictures into other heaps. Once a pass's
// threads are gone, what the allocator holds free stays below what about ten pictures take
// (1.4 MiB each), however many passes came before.
TEST(LargeAllocations, VideoFilesPlayedOneAfterAnotherLeaveNoPileOfFreedPictures) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs an audio server";
  // As the program's start does, before any thread.
  large_allocations::fix_mapping_threshold();
  audio_meter::LevelmeterHub hub;
  auto& engine = audio_output::AudioOutputEngine::create(hub);
  engine.wait_started(5s);
  auto player = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(player.has_value()) << player.error();
  test_support::TempDir dir;
  const auto mp4 = test_support::make_video_mp4(dir.path(), "pattern.mp4", 2.0, 1280, 720);
  constexpr long kHeldFreeKb = 16 * 1024;
  std::string series;
  long most_free_kb = 0;
  for (int pass = 1; pass <= 8; ++pass) {
    {
      std::lock_guard lock((*player)->lock);
      ASSERT_TRUE((*player)->load_file(mp4.string(), true).has_value());
    }
    ASSERT_TRUE(test_support::wait_for([&] { return state(**player) == libvlc_Ended; }, 20s)) << "pass " << pass;
    {
      std::lock_guard lock((*player)->lock);
      (*player)->stop();
    }
    const auto h = held();
    series += "pass " + std::to_string(pass) + ": held " + std::to_string(h.system_kb / 1024) + " MiB, free " +
              std::to_string(h.free_kb / 1024) + " MiB\n";
    // The first passes warm LibVLC's own caches (modules, fonts) up.
    if (pass >= 3) most_free_kb = std::max(most_free_kb, h.free_kb);
  }
  EXPECT_LT(most_free_kb, kHeldFreeKb) << series;
}

}  // namespace
