// Where the sound lands against the picture: a file (made with ffmpeg) whose picture turns
// white for two frames at 3 s while a 40 ms click sounds at the same instant, played through
// the player and the output engine on the default PulseAudio sink. LibVLC hands the pictures
// to memory callbacks, which note when the white one is shown; the sink's monitor is
// recorded and the click found in it. Prints the click's time minus the flash's (positive:
// the sound is late) for a few runs. Not a Google Benchmark: run it by hand under
// scripts/lib/services.sh (bench/compare_continuity.sh lists the set-up).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "support/media.hpp"
#include "player/vlc.hpp"

namespace {

constexpr unsigned kWidth = 64, kHeight = 48;

struct Picture {
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kWidth * kHeight);
  std::atomic<std::int64_t> flash_ns{0};
};

void* lock_cb(void* opaque, void** planes) {
  *planes = static_cast<Picture*>(opaque)->pixels.data();
  return nullptr;
}
void unlock_cb(void*, void*, void* const*) {}
void display_cb(void* opaque, void*) {
  auto* p = static_cast<Picture*>(opaque);
  const std::uint32_t px = p->pixels[kWidth * kHeight / 2];
  const unsigned green = (px >> 8) & 0xFF;
  std::int64_t none = 0;
  if (green > 200)
    p->flash_ns.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "sorvanta-av-offset";
  std::filesystem::create_directories(dir);
  const auto file = (dir / "flash-click.mp4").string();
  const std::string make =
      "ffmpeg -y -v error -f lavfi -i color=c=black:s=320x240:r=25:d=6 -f lavfi -i sine=f=1000:r=48000:d=6 "
      "-filter_complex \"[0]drawbox=x=0:y=0:w=320:h=240:color=white:t=fill:enable='between(t,3,3.07)'[v];"
      "[1]volume=0:enable='not(between(t,3,3.04))'[a]\" -map [v] -map [a] -ac 2 -c:v libx264 -pix_fmt yuv420p "
      "-preset ultrafast -c:a aac -b:a 192k '" + file + "'";
  if (!test_support::run_quiet(make)) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  auto* hub = new audio_meter::LevelmeterHub(48000);
  auto& engine = audio_output::AudioOutputEngine::create(*hub);
  auto created = vlc::VlcPlayer::create(*hub, engine);
  if (!created) return 1;
  auto& player = **created;
  // As the program does at start-up: the first file waits until the server plays the new
  // output stream (a null sink takes up to about 2 s for a new stream; what is begun before
  // then is heard late by as much).
  engine.wait_started(std::chrono::milliseconds(2500));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int run = 0; run < 5; ++run) {
    Picture picture;
    test_support::MonitorRecorder recorder;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(player.lock);
      if (!player.load_file(file, false)) return 1;
      libvlc_video_set_format(player.media_player(), "RV32", kWidth, kHeight, kWidth * 4);
      libvlc_video_set_callbacks(player.media_player(), lock_cb, unlock_cb, display_cb, &picture);
      player.play();
    }
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(player.lock);
      if (libvlc_media_player_get_state(player.media_player()) == vlc::kStateEnded) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto samples = recorder.stop();
    auto click = test_support::loud_span(samples, 0.03f);
    if (!click || picture.flash_ns == 0) {
      std::printf("run %d: %s not found\n", run, click ? "flash" : "click");
    } else {
      const auto heard = recorder.frame_time_ns(click->first);
      std::printf("run %d: sound minus picture %+.1f ms\n", run, static_cast<double>(heard - picture.flash_ns) / 1e6);
    }
    std::lock_guard lock(player.lock);
    player.stop();
  }
  std::fflush(stdout);
  std::_Exit(0);  // the engine and the player are never torn down
}
