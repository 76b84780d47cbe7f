// Meter throughput against libebur128 (momentary + integrated) on the same 48 kHz stereo
// programme, and the render step of one device buffer.

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "support/fake_audio_host.hpp"

namespace {

// Frames in one step of each benchmark here. The programme is interleaved stereo, so a step covers
// 2048 floats.
constexpr std::size_t kChunkFrames = 1024;

// Ten seconds of programme: two tones and a little noise, different per channel.
const std::vector<float>& programme() {
  // Built once, on the first call, which each benchmark makes before its timed loop. The fixed
  // seed gives each run the same noise.
  static const std::vector<float> samples = [] {
    std::vector<float> s(2 * 48000 * 10);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t f = 0; f < s.size() / 2; ++f) {
      const double t = static_cast<double>(f) / 48000.0;
      s[2 * f] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t)) + noise(rng);
      s[2 * f + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1250.0 * t)) + noise(rng);
    }
    return s;
  }();
  return samples;
}

void BM_MeterProcessInterleaved(benchmark::State& state) {
  const auto& s = programme();
  audio_meter::MeterProcessor meter(48000);
  std::size_t at = 0;
  for (auto _ : state) {
    meter.process_interleaved(s.data() + at, 2 * kChunkFrames, 2);
    // Stays below 957952, so a whole chunk always fits. The first wrap goes from 956416 to 512, an
    // even offset, which keeps left and right in place.
    at = (at + 2 * kChunkFrames) % (s.size() - 2 * kChunkFrames);
  }
  benchmark::DoNotOptimize(meter.snapshot_and_reset_interval());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunkFrames));
}
BENCHMARK(BM_MeterProcessInterleaved);

void BM_Ebur128ModeMI(benchmark::State& state) {
  const auto& s = programme();
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_M | EBUR128_MODE_I);
  std::size_t at = 0;
  for (auto _ : state) {
    // Takes a count of frames, where process_interleaved above takes a count of samples.
    ebur128_add_frames_float(st, s.data() + at, kChunkFrames);
    at = (at + 2 * kChunkFrames) % (s.size() - 2 * kChunkFrames);
  }
  double m = 0;
  ebur128_loudness_momentary(st, &m);
  benchmark::DoNotOptimize(m);
  ebur128_destroy(&st);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunkFrames));
}
BENCHMARK(BM_Ebur128ModeMI);

// One device buffer of 1024 frames at 44.1 kHz from the 48 kHz ring, meters included, then
// the conversion to the device format.
void BM_RenderStep48To44k1(benchmark::State& state) {
  const auto format = static_cast<audio_output::SampleFormat>(state.range(0));
  test_support::FakeAudioHost host;
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine(hub, &host);
  auto render = audio_output::make_converting_callback(engine, {2, 44100, format});
  std::vector<float> device(2 * kChunkFrames);
  const auto& s = programme();
  std::size_t at = 0;
  for (auto _ : state) {
    // A step uses about 1024 * 48000 / 44100 = 1115 source frames, or 2230 samples, so refilling
    // below 4096 keeps the ring from running dry. The push stays out of the timing.
    if (engine.buffered() < 4 * kChunkFrames) {
      state.PauseTiming();
      engine.push_samples(std::span(s).subspan(at, 80000));
      // Eleven pushes of 80000 samples bring the offset back to 0; the highest start, 800000,
      // still leaves a full push inside the programme.
      at = (at + 80000) % (s.size() - 80000);
      state.ResumeTiming();
    }
    (*render)(device.data(), device.size(), {});
  }
  benchmark::DoNotOptimize(device.data());
  // Counts frames delivered at 44.1 kHz, not the 48 kHz frames taken from the ring.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunkFrames));
}
BENCHMARK(BM_RenderStep48To44k1)
    ->Arg(static_cast<int>(audio_output::SampleFormat::f32))
    ->Arg(static_cast<int>(audio_output::SampleFormat::i16));

}  // namespace

BENCHMARK_MAIN();
