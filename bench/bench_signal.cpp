// The numbered-frame signal for the playback comparison (bench/compare_continuity.sh):
//   bench_signal make FILE.wav SECONDS     writes the signal
//   bench_signal check RECORDING.f32       reads a raw float32 stereo 48 kHz recording and
//                                          prints one line: heard, first, last, gaps, lost ms,
//                                          repeated ms, inserted ms, garbled frames
// Not a Google Benchmark: a tool the comparison script calls.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/counter_signal.hpp"

namespace cs = test_support::counter_signal;

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "make" && argc == 4) return cs::write_wav(argv[2], std::atof(argv[3])) ? 0 : 1;
  if (verb == "check" && argc == 3) {
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f) return 1;
    std::vector<float> rec;
    float buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 8192, f)) > 0) rec.insert(rec.end(), buf, buf + n);
    std::fclose(f);
    const auto r = cs::analyse(rec);
    auto ms = [](std::uint64_t frames) { return static_cast<double>(frames) * 1000.0 / cs::kRate; };
    std::printf("heard %.3f s  first %u  last %u  gaps %llu  lost %.1f ms  repeated %.1f ms  inserted %.1f ms  "
                "garbled %llu\n",
                static_cast<double>(r.heard) / cs::kRate, r.first, r.last, static_cast<unsigned long long>(r.gaps),
                ms(r.lost), ms(r.repeated), ms(r.inserted), static_cast<unsigned long long>(r.garbled));
    return r.found ? 0 : 2;
  }
  std::fprintf(stderr, "usage: bench_signal make FILE SECONDS | bench_signal check RECORDING\n");
  return 64;
}
