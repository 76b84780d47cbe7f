// Plays one file through the player and the output engine, start to end, as the program
// does (the picture in LibVLC's own X11 window, the sound through our ring and PulseAudio).
// bench/compare_playback.sh runs it under /usr/bin/time beside cvlc for CPU time and peak
// memory; the file comes from SORVANTA_BENCH_FILE.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "audio/realtime.hpp"
#include "player/vlc.hpp"

namespace {

void BM_PlayFileToEnd(benchmark::State& state) {
  const char* file = std::getenv("SORVANTA_BENCH_FILE");
  if (!file) {
    state.SkipWithError("SORVANTA_BENCH_FILE is not set");
    return;
  }
  static auto* hub = new audio_meter::LevelmeterHub(48000);
  static auto& engine = audio_output::AudioOutputEngine::create(*hub);
  static auto player = vlc::VlcPlayer::create(*hub, engine);
  if (!player) {
    state.SkipWithError(player.error().c_str());
    return;
  }
  auto& p = **player;
  // As the program does at start-up: the first file waits until the server plays the new
  // output stream.
  engine.wait_started(std::chrono::milliseconds(2500));
  for (auto _ : state) {
    {
      std::lock_guard lock(p.lock);
      if (!p.load_file(file, true)) state.SkipWithError("load failed");
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(p.lock);
      int s = libvlc_media_player_get_state(p.media_player());
      if (s == vlc::kStateEnded || s == vlc::kStateError) break;
    }
  }
  // What the output path itself counted, for the comparison scripts.
  const auto c = engine.counters();
  std::fprintf(stderr, "output: %llu underflows (%.1f ms stood still), %llu ring overflows, %llu late blocks (%.1f ms dropped)\n",
               static_cast<unsigned long long>(c.underflows), static_cast<double>(c.stalled_ns) / 1e6,
               static_cast<unsigned long long>(c.overflows), static_cast<unsigned long long>(c.late_blocks),
               static_cast<double>(c.late_samples) * 500.0 / audio_output::kProgrammeRate);
  std::fprintf(stderr, "output: render thread %s\n", audio_output::describe(audio_output::render_scheduling()).c_str());
}
BENCHMARK(BM_PlayFileToEnd)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
