// One OSC datagram as the receive loop meets it: the sender is admitted (its address taken
// from the first bytes), then the rest is decoded and every message read by the address table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "remote/osc/osc_address.hpp"
#include "remote/osc/osc_packet.hpp"
#include "remote/remote_access.hpp"

namespace {

const remote_access::RemoteAccess& access() {
  static auto* a = [] {
    remote_access::AllowList list;
    for (const char* rule : {"10.0.0.*", "fe80::*", "192.168.1.?"})
      list.rules.push_back(remote_access::SenderRule::parse(rule).value());
    // No interface lookup while fuzzing: only the rules decide.
    return new remote_access::RemoteAccess(std::move(list), [](const remote_access::IpAddr&) { return false; });
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  remote_access::IpAddr ip;
  ip.v6 = (data[0] & 1) != 0;
  std::memcpy(ip.bytes.data(), data + 1, 16);
  (void)remote_access::canonical(ip);
  if (!access().permits(ip)) return 0;
  auto decoded = osc::decode_packet(std::span(data + 17, size - 17));
  if (!decoded) return 0;
  for (const auto& m : *decoded) {
    (void)osc::parse(m);
    (void)osc::port_arg(m);
    (void)osc::pack(std::span(&m, 1));
  }
  return 0;
}
