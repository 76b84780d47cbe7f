#pragma once
// IPv4 addresses and endpoints as the sockets, the udp:// addresses and the stream
// receivers share them: plain values in host byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// An IPv4 address in host byte order (192.0.2.1 is 0xC0000201).
struct Ipv4 {
  std::uint32_t value = 0;
  friend bool operator==(Ipv4, Ipv4) = default;
};
std::string to_string(Ipv4 address);
// Dotted decimal exactly as inet_pton reads it (four decimal parts, each up to 255), else none.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// Whether the address lies in 224.0.0.0/4.
bool is_multicast(Ipv4 address);

struct Endpoint {
  Ipv4 address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace net
