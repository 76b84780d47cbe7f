// mDNS discovery at studio scale: 100 Dante devices and 100 RAVENNA sessions published by one
// avahi-daemon in a network namespace of the benchmark's own, the devices answering the query
// protocol (fake devices of the tests, each subscribed to the next device's first channel
// over a multicast flow) and the sessions served by the scripted RTSP server. The discovery
// runs in a second namespace joined to the first by a veth pair; nothing leaves the two.
//   BM_MdnsStudio   one run from the start of discovery until every device has its channels
//                   and flow address and every session its description. Counters:
//                   listed_s        until all 200 entries are in the store
//                   complete_s      until every entry is complete
//                   peak_workers    "dante-query" and "rtsp-describe" threads running at once
//                   rss_growth_kib  resident memory gained from the start to the end
//                   peak_rss_kib    the process's peak resident memory (fakes included)
//   BM_AddressChange one 35-byte datagram that moves a host to a new address, handed to the
//                   record handler while the host serves `range(0)` sessions (kind 0) or
//                   flows of one device (kind 1); the time per datagram.
//   Run as root (network namespaces): build/bench/bench_mdns
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "streams/dante/bridge.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/ip/mdns.hpp"
#include "streams/net.hpp"
#include "streams/rtsp_peer.hpp"
#include "../devicelib/src/records.hpp"
#include "support/avahi_peer.hpp"
#include "support/netns.hpp"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int kDevices = 100, kSessions = 100;

std::string device_host(int i) { return fmt::format("10.80.0.{}", 10 + i); }

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// The discovery workers running now, by their thread names.
int workers_running() {
  int n = 0;
  for (const auto& name : test_support::thread_names())
    n += name.starts_with("dante-query:") || name.starts_with("rtsp-describe:");
  return n;
}

void BM_MdnsStudio(benchmark::State& state) {
  if (!test_support::network_namespaces_refused().empty() || !test_support::have_avahi()) {
    state.SkipWithError("needs network namespaces (root) and avahi-daemon");
    return;
  }
  for (auto _ : state) {
    test_support::NetNamespace rx("rx"), peer("peer");
    test_support::VethLink link(rx, "10.80.0.1", peer, "10.80.0.2");
    std::string hosts = "10.80.0.5 studio.local\n";
    for (int i = 0; i < kDevices; ++i) {
      peer.ip({"addr", "add", device_host(i) + "/24", "dev", link.right_if});
      peer.ip({"addr", "add", fmt::format("10.80.1.{}/24", 10 + i), "dev", link.right_if});
      hosts += fmt::format("{} dev-{}.local\n", device_host(i), i);
    }
    peer.ip({"addr", "add", "10.80.0.5/24", "dev", link.right_if});

    test_support::AvahiPeer avahi(peer, link.right_if, hosts);
    std::vector<std::unique_ptr<test_support::FakeDevice>> devices;
    {
      test_support::EnterNamespace there(peer);
      for (int i = 0; i < kDevices; ++i) {
        test_support::DeviceModel m;
        m.tx = {"Out 1", "Out 2"};
        // Receive channel 1 takes the previous device's first channel from its flow.
        const int prev = (i + kDevices - 1) % kDevices;
        m.rx = {{1, "In 1", "Out 1", fmt::format("Dev-{}", prev), 9}};
        test_support::ruvo_reply::Flow f;
        f.ip[0] = 239, f.ip[1] = 80, f.ip[2] = 1, f.ip[3] = static_cast<std::uint8_t>(10 + prev);
        f.port = 5004;
        m.flows[1] = f;
        auto d = std::make_unique<test_support::FakeDevice>(device_host(i), fmt::format("10.80.1.{}", 10 + i));
        d->serve(std::move(m));
        devices.push_back(std::move(d));
        avahi.service(fmt::format("dev-{}.service", i),
                      fmt::format("<service-group><name>Dev-{}</name><service><type>_netaudio-arc._udp</type>"
                                  "<host-name>dev-{}.local</host-name><port>4440</port></service></service-group>",
                                  i, i));
      }
    }
    nlohmann::json sessions = nlohmann::json::object();
    for (int i = 0; i < kSessions; ++i) {
      const std::string name = fmt::format("Session {}", i);
      sessions[name] = {{"mode", "good"},
                        {"sdp", stream_test::ravenna_sdp(name, "10.80.0.5", fmt::format("239.80.2.{}", 10 + i), 2)}};
      avahi.service(fmt::format("session-{}.service", i),
                    fmt::format("<service-group><name>{}</name><service><type>_rtsp._tcp</type>"
                                "<subtype>_ravenna_session._sub._rtsp._tcp</subtype><host-name>studio.local"
                                "</host-name><port>8554</port></service></service-group>",
                                name));
    }
    stream_test::RtspPeer rtsp(&peer, "10.80.0.5", 8554, sessions);
    if (!rtsp.ready()) {
      state.SkipWithError("the RTSP script did not start");
      return;
    }
    avahi.start();

    aoip::dante::Bridge bridge;
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    const long rss_before = status_kib("VmRSS:");
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::duration<double>> listed, complete;
    {
      test_support::EnterNamespace inside(rx);
      aoip::ip::discovery::IpState discovery(
          {}, {},
          {{"ip-dante", [&bridge](aoip::ip::discovery::LoopInputs in) {
              aoip::ip::discovery::libdante_poll_loop(in.address, in.nic, in.store, in.running, in.events, bridge);
            }}});
      std::thread sampler([&] {
        while (sampling) {
          peak = std::max(peak.load(), workers_running());
          std::this_thread::sleep_for(10ms);
        }
      });
      discovery.start(nullptr);
      while (!complete && std::chrono::steady_clock::now() - began < 180s) {
        int dante = 0, ravenna = 0, dante_done = 0, ravenna_done = 0;
        for (const auto& s : discovery.store()->all()) {
          if (s.protocol == aoip::model::Protocol::dante) {
            ++dante;
            dante_done += s.channels > 0 && !s.destination.empty();
          } else if (s.protocol == aoip::model::Protocol::ravenna) {
            ++ravenna;
            ravenna_done += !s.sdp.empty();
          }
        }
        const auto now = std::chrono::steady_clock::now() - began;
        if (!listed && dante == kDevices && ravenna == kSessions) listed = now;
        if (dante_done == kDevices && ravenna_done == kSessions) complete = now;
        std::this_thread::sleep_for(20ms);
      }
      sampling = false;
      sampler.join();
      discovery.stop();
      bridge.shutdown_all();
    }
    state.counters["listed_s"] = listed ? listed->count() : -1;
    state.counters["complete_s"] = complete ? complete->count() : -1;
    state.counters["peak_workers"] = peak.load();
    state.counters["rss_growth_kib"] = static_cast<double>(status_kib("VmRSS:") - rss_before);
    state.counters["peak_rss_kib"] = static_cast<double>(status_kib("VmHWM:"));
    // The workers still running end on their own; wait so that nothing outlives the peers.
    while (bridge.queries_running() > 0 || aoip::ip::discovery::describes_in_flight().size() > 0)
      std::this_thread::sleep_for(50ms);
  }
}
BENCHMARK(BM_MdnsStudio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void feed(ruvo::mdns::browser_impl& st, const test_support::Message& m) {
  const auto b = m.bytes();
  ruvo::mdns::handle_datagram(b.data(), b.size(), st);
}

void BM_AddressChange(benchmark::State& state) {
  using test_support::Message;
  const int records = static_cast<int>(state.range(0));
  const bool flows = state.range(1) == 1;
  ruvo::mdns::browser_impl st;
  const char* session_type = "_ravenna_session._sub._rtsp._tcp.local";
  st.service_types = {std::string(session_type) + "."};
  if (flows)
    feed(st, Message()
                 .answer("_netaudio-arc._udp.local", 12, test_support::ptr("h._netaudio-arc._udp.local"))
                 .answer("h._netaudio-arc._udp.local", 33, test_support::srv(4440, "h.local")));
  for (int i = 0; i < records; i += 20) {
    Message m;
    for (int j = i; j < i + 20 && j < records; ++j) {
      const std::string inst = flows ? fmt::format("h.f{}._netaudio-chan._udp.local", j)
                                     : fmt::format("Session {}._rtsp._tcp.local", j);
      m.answer(flows ? "_netaudio-chan._udp.local" : session_type, 12, test_support::ptr(inst))
          .answer(inst, 33, test_support::srv(5004, "h.local"))
          .answer(inst, 16, test_support::txt({"c1=Left", "c2=Right", "id=1"}));
    }
    feed(st, m);
  }
  const auto one = Message().answer("h.local", 1, test_support::a(10, 0, 0, 1)).bytes();
  const auto other = Message().answer("h.local", 1, test_support::a(10, 0, 0, 2)).bytes();
  if (one.size() != 35) state.SkipWithError("the address datagram is not 35 bytes");
  bool flip = false;
  for (auto _ : state) {
    const auto& b = (flip = !flip) ? one : other;
    ruvo::mdns::handle_datagram(b.data(), b.size(), st);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["published"] = static_cast<double>(st.published_services.size() + st.published_bundles.size());
}
BENCHMARK(BM_AddressChange)->Args({4096, 0})->Args({4000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
