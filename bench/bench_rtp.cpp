// The network-stream receiver under a broadcast load: 64 channels of L24 at 48 kHz in
// 0.125 ms packets (6 frames, 8000 packets a second) for 60 s from a sender in a network
// namespace of its own, received in a second namespace by a session playing into the output
// engine on the default PulseAudio sink, and in the same run by ffmpeg into a null output
// (`ffmpeg -protocol_whitelist file,udp,rtp -i stream.sdp -f null -`), fed a copy of every
// packet on a port of its own. Prints the packets lost, the CPU time of the receive thread
// and of ffmpeg, and the delay from a packet's arrival to its sound at the device.
// Not a Google Benchmark: run it by hand as root under scripts/lib/services.sh, e.g.
//   bash -c '. scripts/lib/services.sh; services_start; build/bench/bench_rtp [seconds]'

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "monitor_session.hpp"
#include "streams/monitor/session.hpp"
#include "support/netns.hpp"
#include "thread_cpu.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kGroup = "239.69.9.9";
constexpr std::uint16_t kPort = 5004, kFfmpegPort = 5006;
constexpr std::size_t kChannels = 64, kFrames = 6;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) {
    std::fprintf(stderr, "network namespaces refused: %s\n", why.c_str());
    return 1;
  }
  auto tx_ns = std::make_unique<test_support::NetNamespace>("rtpbtx");
  auto rx_ns = std::make_unique<test_support::NetNamespace>("rtpbrx");
  auto& tx = *tx_ns;
  auto& rx = *rx_ns;
  test_support::VethLink link(tx, "192.0.2.1", rx, "192.0.2.2");

  const auto dir = std::filesystem::temp_directory_path() / ("sorvanta-bench-rtp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto sdp = dir / "stream.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=bench\r\nc=IN IP4 " << kGroup << "/32\r\nt=0 0\r\nm=audio "
                     << kFfmpegPort << " RTP/AVP 97\r\na=rtpmap:97 L24/48000/" << kChannels << "\r\na=ptime:0.125\r\n";

  audio_meter::LevelmeterHub hub;
  auto& engine = audio_output::AudioOutputEngine::create(hub);

  auto target = bench::l24_target("aes67:bench", "bench", kChannels, kGroup, kPort);
  target.senders.include = {net::Ipv4{0xC0000201}};  // 192.0.2.1

  auto session = bench::start_session(target, engine, rx);
  if (!session) return 1;
  auto ffmpeg_argv = rx.exec_prefix();
  for (const char* a : {"ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp", "-i"})
    ffmpeg_argv.emplace_back(a);
  ffmpeg_argv.push_back(sdp.string());
  for (const char* a : {"-f", "null", "-"}) ffmpeg_argv.emplace_back(a);
  const auto ffmpeg_log = (dir / "ffmpeg.log").string();
  const pid_t ffmpeg = test_support::spawn_program(ffmpeg_argv, ffmpeg_log);
  std::this_thread::sleep_for(1s);  // ffmpeg opens its socket

  const std::string rx_stat = bench::task_named("aoip-rx:239.69.");
  const double rx_cpu_before = bench::cpu_seconds(rx_stat);
  const std::string ff_stat = "/proc/" + std::to_string(ffmpeg) + "/stat";

  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    test_support::EnterNamespace inside(tx);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::uint8_t ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in ours{}, theirs{};
    ours.sin_family = theirs.sin_family = AF_INET;
    inet_pton(AF_INET, kGroup, &ours.sin_addr);
    theirs.sin_addr = ours.sin_addr;
    ours.sin_port = htons(kPort);
    theirs.sin_port = htons(kFfmpegPort);
    std::vector<std::uint8_t> d(12 + kChannels * 3 * kFrames, 0);
    d[0] = 0x80;
    d[1] = 97;
    const auto start = std::chrono::steady_clock::now();
    const auto total = static_cast<std::uint64_t>(seconds * 8000);
    for (std::uint64_t n = 0; n < total; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(125 * n));
      d[2] = static_cast<std::uint8_t>(n >> 8);
      d[3] = static_cast<std::uint8_t>(n);
      const std::uint32_t ts = static_cast<std::uint32_t>(n * kFrames);
      d[4] = static_cast<std::uint8_t>(ts >> 24);
      d[5] = static_cast<std::uint8_t>(ts >> 16);
      d[6] = static_cast<std::uint8_t>(ts >> 8);
      d[7] = static_cast<std::uint8_t>(ts);
      for (std::size_t f = 0; f < kFrames; ++f) {  // a slow ramp on the played pair
        const auto code = static_cast<std::uint32_t>(((n * kFrames + f) % 4800) * 1000);
        for (std::size_t ch = 0; ch < 2; ++ch) {
          auto* p = &d[12 + (f * kChannels + ch) * 3];
          p[0] = static_cast<std::uint8_t>(code >> 16);
          p[1] = static_cast<std::uint8_t>(code >> 8);
          p[2] = static_cast<std::uint8_t>(code);
        }
      }
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ours), sizeof ours);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&theirs), sizeof theirs);
      sent.store(n + 1);
    }
    ::close(fd);
    sending = false;
  });

  const auto packets_before = session->shared().packets.load();
  double delay_sum = 0, delay_max = 0;
  std::size_t delay_samples = 0;
  while (sending) {
    std::this_thread::sleep_for(50ms);
    const double d = std::chrono::duration<double, std::milli>(engine.output_delay()).count();
    delay_sum += d;
    delay_max = std::max(delay_max, d);
    ++delay_samples;
  }
  sender.join();
  std::this_thread::sleep_for(200ms);
  const double rx_cpu = bench::cpu_seconds(rx_stat) - rx_cpu_before;
  const double ff_cpu = bench::cpu_seconds(ff_stat);
  const auto received = session->shared().packets.load() - packets_before;
  session.reset();
  test_support::end_program(ffmpeg);

  std::ifstream log(ffmpeg_log);
  std::string line;
  unsigned long long ffmpeg_missed = 0;
  while (std::getline(log, line))
    if (auto at = line.find("RTP: missed "); at != std::string::npos) ffmpeg_missed += std::stoull(line.substr(at + 12));

  std::printf("stream: %zu ch L24 48 kHz, %zu frames a packet, %.0f s, %llu packets sent\n", kChannels, kFrames,
              seconds, static_cast<unsigned long long>(sent.load()));
  std::printf("receiver: %llu received, %lld lost; receive thread CPU %.2f s (%.2f %% of one core)\n",
              static_cast<unsigned long long>(received), static_cast<long long>(sent.load()) - static_cast<long long>(received),
              rx_cpu, 100 * rx_cpu / seconds);
  std::printf("receiver: packet to device %.1f ms on average, %.1f ms at most (%zu readings)\n",
              delay_samples ? delay_sum / static_cast<double>(delay_samples) : 0.0, delay_max, delay_samples);
  std::printf("ffmpeg -f null: CPU %.2f s (%.2f %% of one core) including its start-up\n", ff_cpu, 100 * ff_cpu / seconds);
  std::printf("ffmpeg -f null: %llu packets reported missed\n", ffmpeg_missed);
  std::printf("CPU ratio receiver / ffmpeg: %.3f\n", ff_cpu > 0 ? rx_cpu / ff_cpu : 0.0);
  std::filesystem::remove_all(dir);
  // The engine and its sound-server thread live to the end, as in the program: leave without
  // running static destructors under them, once the namespaces are gone.
  rx_ns.reset();
  tx_ns.reset();
  std::fflush(stdout);
  std::_Exit(0);
}
