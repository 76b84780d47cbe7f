// What one refused sender costs the OSC receive thread and the Control API's accept: the
// admission test of an address that no rule matches and that is not this computer's.
//   - Refused/scan: the this-computer test as a walk over every interface address
//     (getifaddrs), once per datagram;
//   - Refused/cached: remote_access::is_this_computer, which keeps the addresses per thread
//     and reads them again on the kernel's change report or after 2 s;
//   - Admitted/rule: an address a rule admits, for comparison.
//
//   bench_remote_access [--benchmark_...]

#include <ifaddrs.h>

#include <benchmark/benchmark.h>

#include "remote/remote_access.hpp"

namespace {

using remote_access::IpAddr;

bool scan_interfaces(const IpAddr& ip) {
  IpAddr a = ip.unmapped();
  if (!a.v6 && (a.v4_value() >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    auto own = IpAddr::from_sockaddr(it->ifa_addr);
    found = own && *own == a;
  }
  ::freeifaddrs(list);
  return found;
}

remote_access::AllowList studio_list() {
  remote_access::AllowList list;
  for (const char* r : {"192.168.10.*", "10.20.0.?", "fd00::*"}) list.rules.push_back(*remote_access::SenderRule::parse(r));
  return list;
}

void Refused_scan(benchmark::State& state) {
  remote_access::RemoteAccess access(studio_list(), scan_interfaces);
  auto sender = *IpAddr::parse("203.0.113.77");
  for (auto _ : state) benchmark::DoNotOptimize(access.permits(sender));
}

void Refused_cached(benchmark::State& state) {
  remote_access::RemoteAccess access(studio_list());
  auto sender = *IpAddr::parse("203.0.113.77");
  for (auto _ : state) benchmark::DoNotOptimize(access.permits(sender));
}

// With the rate-limited report, as the OSC receive thread calls it.
void Refused_cached_admit(benchmark::State& state) {
  remote_access::RemoteAccess access(studio_list());
  auto sender = *IpAddr::parse("203.0.113.77");
  for (auto _ : state) benchmark::DoNotOptimize(access.admit(sender, "OSC"));
}

void Admitted_rule(benchmark::State& state) {
  remote_access::RemoteAccess access(studio_list());
  auto sender = *IpAddr::parse("192.168.10.31");
  for (auto _ : state) benchmark::DoNotOptimize(access.permits(sender));
}

}  // namespace

BENCHMARK(Refused_scan);
BENCHMARK(Refused_cached);
BENCHMARK(Refused_cached_admit);
BENCHMARK(Admitted_rule);
BENCHMARK_MAIN();
