// Whether a network stream reaches the device without a gap: the numbered-frame signal
// (support/counter_signal.hpp) sent as L24 stereo RTP in 1 ms datagrams from a sender in a
// network namespace of its own, received in a second namespace by a session playing into the
// output engine on a 48 kHz float null sink of its own, recorded from that sink's monitor
// and checked frame by frame. Prints the gaps, lost, repeated and inserted milliseconds,
// the engine's losses and, with a loss rate, how many datagrams were dropped on purpose.
// Goal: no gap at all in a steady stream, idle and with every core busy; a dropped datagram
// costs 1 ms of silence and nothing more.
// Not a Google Benchmark: run it by hand as root under scripts/lib/services.sh, e.g.
//   bash -c '. scripts/lib/services.sh; services_start; build/bench/bench_rtp_continuity 60'
//   ... bench_rtp_continuity SECONDS [LOSS_PERCENT] [busy]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "monitor_session.hpp"
#include "streams/monitor/session.hpp"
#include "support/counter_signal.hpp"
#include "support/netns.hpp"

using namespace std::chrono_literals;
namespace cs = test_support::counter_signal;

namespace {

constexpr const char* kGroup = "239.69.9.10";
constexpr std::uint16_t kPort = 5004;
constexpr std::size_t kFrames = 48;  // 1 ms

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double loss = argc > 2 ? std::atof(argv[2]) / 100.0 : 0.0;
  const bool busy = argc > 3 && std::string(argv[3]) == "busy";
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) {
    std::fprintf(stderr, "network namespaces refused: %s\n", why.c_str());
    return 1;
  }
  const std::string module = shell(
      "pactl load-module module-null-sink sink_name=rtpcont rate=48000 format=float32le channels=2 "
      "sink_properties=device.description=RtpContinuity");
  if (std::atoi(module.c_str()) <= 0) {
    std::fprintf(stderr, "no null sink\n");
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("sorvanta-rtp-cont-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto recording = dir / "rec.f32";
  const std::string parec_pid = shell("parec -d rtpcont.monitor --raw --format=float32le --rate=48000 --channels=2 "
                                      "--latency-msec=20 > " + recording.string() + " 2>/dev/null & echo $!");
  std::this_thread::sleep_for(2500ms);  // past the new sink's first long block

  audio_meter::LevelmeterHub hub;
  auto& engine = audio_output::AudioOutputEngine::create(hub);
  if (auto r = engine.switch_config({"wasapi", "RtpContinuity", 0, 0}); !r || engine.device() != "RtpContinuity") {
    std::fprintf(stderr, "could not open the sink\n");
    return 1;
  }

  std::atomic<bool> spinning{busy};
  std::vector<std::thread> load;
  if (busy)
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
      load.emplace_back([&] {
        volatile std::uint64_t x = 0;
        while (spinning.load(std::memory_order_relaxed)) x = x + 1;
      });

  auto tx = std::make_unique<test_support::NetNamespace>("rtpctx");
  auto rx = std::make_unique<test_support::NetNamespace>("rtpcrx");
  test_support::VethLink link(*tx, "192.0.2.1", *rx, "192.0.2.2");
  const auto target = bench::l24_target("aes67:continuity", "continuity", 2, kGroup, kPort);
  auto session = bench::start_session(target, engine, *rx);
  if (!session) return 1;

  std::uint64_t dropped = 0;
  const auto before = engine.counters();
  {
    test_support::EnterNamespace inside(*tx);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::uint8_t ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    to.sin_port = htons(kPort);
    std::vector<std::uint8_t> d(12 + 2 * 3 * kFrames, 0);
    const auto total = static_cast<std::uint32_t>(seconds * cs::kRate);
    std::uint32_t lcg = 12345;
    const auto start = std::chrono::steady_clock::now();
    std::uint16_t seq = 0;
    for (std::uint32_t frame = 0; frame < total; frame += kFrames, ++seq) {
      d[0] = 0x80;
      d[1] = 97;
      d[2] = static_cast<std::uint8_t>(seq >> 8);
      d[3] = static_cast<std::uint8_t>(seq);
      for (int b = 0; b < 4; ++b) d[4 + b] = static_cast<std::uint8_t>(frame >> (24 - 8 * b));
      std::size_t at = 12;
      for (std::uint32_t f = frame; f < frame + kFrames; ++f) {
        std::int16_t l, r;
        cs::frame_samples(f, l, r);
        for (std::int16_t v : {l, r}) {
          const std::int32_t code = static_cast<std::int32_t>(v) * 256;
          d[at++] = static_cast<std::uint8_t>(code >> 16);
          d[at++] = static_cast<std::uint8_t>(code >> 8);
          d[at++] = static_cast<std::uint8_t>(code);
        }
      }
      lcg = lcg * 1664525u + 1013904223u;
      const bool drop = frame > cs::kRate && static_cast<double>(lcg >> 8) / 16777216.0 < loss;
      if (drop) ++dropped;
      else ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(frame + kFrames) *
                                                                    1'000'000'000 / cs::kRate));
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(1s);
  const auto after = engine.counters();
  session.reset();
  spinning = false;
  for (auto& t : load) t.join();
  ::kill(std::atoi(parec_pid.c_str()), SIGTERM);
  std::this_thread::sleep_for(300ms);
  shell("pactl unload-module " + std::to_string(std::atoi(module.c_str())));

  std::vector<float> rec;
  {
    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rec.resize(bytes.size() / sizeof(float));
    std::memcpy(rec.data(), bytes.data(), rec.size() * sizeof(float));
  }
  std::filesystem::remove_all(dir);
  const auto r = cs::analyse(rec);
  auto ms = [](std::uint64_t frames) { return static_cast<double>(frames) * 1000.0 / cs::kRate; };
  std::printf("%s %.0f s  loss %.1f %% (%llu datagrams)  heard %.3f s  gaps %llu  lost %.1f ms  repeated %.1f ms  "
              "inserted %.1f ms  garbled %llu  underflows %llu\n",
              busy ? "busy" : "idle", seconds, loss * 100.0, static_cast<unsigned long long>(dropped),
              static_cast<double>(r.heard) / cs::kRate, static_cast<unsigned long long>(r.gaps), ms(r.lost),
              ms(r.repeated), ms(r.inserted), static_cast<unsigned long long>(r.garbled),
              static_cast<unsigned long long>(after.underflows - before.underflows));
  return r.found ? 0 : 2;
}
