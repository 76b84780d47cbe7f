// The SAP thread's throughput with a long list: the store holds 1 000 streams, then 1 000 new
// announcements arrive from a peer at a fixed rate; the real "ip-sap" loop receives them in a
// network namespace of its own. Prints, per rate, how many were handled (stored) and how many
// the kernel dropped before the thread read them, the lists sent, and the thread's CPU time
// per datagram.
// Not a Google Benchmark: run it by hand as root, e.g.
//   build/bench/bench_sap [rate ...]        (datagrams per second; default 1000 3000 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"
#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "streams/ip/sap.hpp"
#include "streams/ip/store.hpp"
#include "streams/netns_peers.hpp"
#include "support/netns.hpp"
#include "thread_cpu.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kPrefill = 1000, kNew = 1000;

class CountingSink : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json&) override {
    if (name == events::kStreams) ++lists;
  }
  std::atomic<std::size_t> lists{0};
};

// Stream n as a studio would announce it: with its packet time and PTP reference clock.
std::vector<std::uint8_t> announcement(int n) {
  return stream_test::sap_announcement(
      n, 76, "Studio " + std::to_string(n) + " Programme",
      "a=ptime:1\r\na=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\na=mediaclk:direct=0\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) {
    std::fprintf(stderr, "network namespaces refused: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> rates;
  for (int i = 1; i < argc; ++i) rates.push_back(std::atof(argv[i]));
  if (rates.empty()) rates = {1000, 3000, 10000};
  stream_test::Peers peers(76);
  std::printf("%10s %9s %9s %7s %12s\n", "rate/s", "handled", "dropped", "lists", "cpu us/dgram");
  for (double rate : rates) {
    auto store = std::make_shared<aoip::ip::discovery::Store>();
    for (int n = 0; n < kPrefill; ++n) {
      auto d = announcement(n);
      auto m = aoip::ip::discovery::read_sap(d, net::Ipv4{0x0A4C0102}, peers.rx_if1, 0);
      store->upsert(std::move(m->info));
    }
    CountingSink sink;
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::thread sap;
    {
      test_support::EnterNamespace inside(*peers.rx);
      sap = std::thread([&, running] {
        thread_name::set("ip-sap:bench");
        aoip::ip::discovery::sap_loop(net::Ipv4{ntohl(::inet_addr(peers.rx1.c_str()))}, peers.rx_if1, store, running,
                                      &sink);
      });
    }
    std::this_thread::sleep_for(500ms);  // the listener joins the group
    const std::string stat = bench::task_named("ip-sap:bench");
    test_support::EnterNamespace there(*peers.tx1);
    const stream_test::SapSender sender;
    const double cpu_before = bench::cpu_seconds(stat);
    const auto lists_before = sink.lists.load();
    const auto began = std::chrono::steady_clock::now();
    for (int n = kPrefill; n < kPrefill + kNew; ++n) {
      sender.send(announcement(n));
      std::this_thread::sleep_until(began + std::chrono::nanoseconds(static_cast<long>((n - kPrefill + 1) * 1e9 / rate)));
    }
    // What is queued is read; the list of the end of the burst goes out.
    std::size_t last = 0;
    for (int i = 0; i < 100 && store->size() != last; ++i) {
      last = store->size();
      std::this_thread::sleep_for(300ms);
    }
    const double cpu = bench::cpu_seconds(stat) - cpu_before;
    running->store(false);
    sap.join();
    const std::size_t handled = store->size() - kPrefill;
    std::printf("%10.0f %9zu %9zu %7zu %12.1f\n", rate, handled, kNew - handled, sink.lists.load() - lists_before,
                cpu * 1e6 / kNew);
  }
  return 0;
}
