// Opening a 5000-entry playlist of about 1 MiB: playlist::load (read, decode, parse).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "media/playlist.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Builds the text in memory, one #EXTINF line and one location line per entry, so both benchmarks
// work on the same entries.
std::string big_list() {
  std::string text = "#EXTM3U\n#PLAYLIST:Benchmark &amp; Co\n";
  for (std::size_t i = 0; i < playlist::kMaxEntries; ++i) {
    // Every title carries a numeric character reference cycling through A to Z: i = 27 gives 0x41
    // + 1, written as &#x42;. Lengths run from 180.5 to 239.5.
    text += fmt::format("#EXTINF:{}.5 tvg-name=\"Artist {}, Band\",Artist {} - Title &#x{:X}; number {}\n", 180 + i % 60,
                        i, i, 0x41 + i % 26, i);
    // One entry in five is a URL; the others are relative paths with backslashes and a "./" step.
    if (i % 5 == 0) text += fmt::format("http://radio.example.com/stream/{}.mp3?session=abcdef&q={}\n", i, i);
    else text += fmt::format("..\\Music\\Various Artists\\Album {:04} (Remastered Deluxe Edition)\\./Track {:04} - A longer file name, as real libraries have.flac\n", i / 12, i);
  }
  return text;
}

void BM_LoadPlaylist5000(benchmark::State& state) {
  // Not const, because mkdtemp writes the real name over the XXXXXX in place.
  std::string folder = (std::filesystem::temp_directory_path() / "bench-playlist.XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const auto path = std::filesystem::path(folder) / "list.m3u8";
  const std::string text = big_list();
  // The temporary stream closes at the end of this statement, so the whole text is written before
  // the first load.
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    auto outcome = playlist::load(path.string());
    benchmark::DoNotOptimize(outcome);
    // std::get throws if the outcome holds another alternative.
    if (std::get<playlist::Playlist>(outcome).entries.size() != playlist::kMaxEntries) state.SkipWithError("bad list");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadPlaylist5000)->Unit(benchmark::kMillisecond);

// The same text as Windows-1252 (one byte that is not UTF-8), so decode takes the fallback.
void BM_DecodeParseCp1252(benchmark::State& state) {
  // 0x93 cannot start a UTF-8 sequence, and it stands at offset 10, ahead of the long list.
  const std::string bytes = "#PLAYLIST:\x93quoted\x94\n" + big_list();
  for (auto _ : state) {
    auto outcome = playlist::parse(playlist::decode(bytes), std::string_view("/lists"));
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_DecodeParseCp1252)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
