// What the output stream costs while nothing plays: the engine open on the default device
// (run under scripts/lib/services.sh or any PulseAudio server), measured for a few seconds
// twice: kept awake the way an always-running stream is (a silent block every 20 ms, so the
// render step never finds the ring empty for long), and idle, where the stream sleeps.
// Reports the wake-ups per second of PulseAudio's loop thread (its context switches, one or
// more per write callback) and the CPU time of the whole process per second.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"

namespace {

using namespace std::chrono_literals;

// Context switches of the process's thread named `name` (0 when there is none).
long thread_switches(const std::string& name) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void measure(benchmark::State& state, bool keep_awake) {
  static auto* hub = new audio_meter::LevelmeterHub(48000);
  static auto& engine = audio_output::AudioOutputEngine::create(*hub);
  if (!engine.has_stream()) {
    state.SkipWithError("no audio output");
    return;
  }
  std::atomic<bool> feeding{keep_awake};
  std::thread feeder([&] {
    const std::vector<float> silence(2 * 480, 0.0f);
    while (feeding) {
      engine.push_samples(silence);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // settle: awake and pulling, or asleep
  for (auto _ : state) {
    const long switches = thread_switches("audio-out:pulse");
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["loop_wakeups_per_s"] = static_cast<double>(thread_switches("audio-out:pulse") - switches) / seconds;
    state.counters["cpu_s_per_s"] = (cpu_seconds() - cpu) / seconds;
    state.counters["asleep"] = engine.sleeping() ? 1 : 0;
  }
  feeding = false;
  feeder.join();
}

void BM_OutputKeptAwake(benchmark::State& state) { measure(state, true); }
void BM_OutputIdle(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_OutputKeptAwake)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OutputIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
