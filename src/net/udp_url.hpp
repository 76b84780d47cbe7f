#pragma once
// udp:// addresses: udp://[source@][group]:port, IPv4 only. The play queue checks an
// address with it before the player sees it; the udp:// receiver opens what it parsed.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"

namespace udp_url {

using net::Endpoint;
using net::Ipv4;

inline constexpr std::uint16_t kDefaultPort = 1234;

// A parsed udp:// address.
struct UdpTarget {
  Endpoint bind;                // 0.0.0.0 for a multicast group or an empty host
  bool multicast = false;       // the group lies in 224.0.0.0/4
  Ipv4 group;                   // the host's address, 0.0.0.0 for an empty host
  std::optional<Ipv4> source;   // only datagrams from this sender are taken
  friend bool operator==(const UdpTarget&, const UdpTarget&) = default;
};

// Why an address was refused; message() is what the user sees.
struct UdpUrlError {
  enum class Kind { ipv6, bad_port, unresolved };
  Kind kind;
  std::string host;  // for `unresolved`
  std::string message() const;
  friend bool operator==(const UdpUrlError&, const UdpUrlError&) = default;
};

// Looks a host name up (with the port as service); the IPv4 addresses of the answer in its
// order, empty when the lookup failed or gave none. The default asks the system resolver.
using Resolver = std::function<std::vector<Ipv4>(const std::string& host, std::uint16_t port)>;
std::vector<Ipv4> system_resolve(const std::string& host, std::uint16_t port);

// True when `text` without surrounding white space begins with "udp://" in any letter case.
bool is_udp_url(std::string_view text);

// udp://[source@][group]:port, IPv4 only, port 1234 when left out; the address ends at the
// first "/", "?" or "#". Only a host that is not a dotted-decimal address is resolved.
std::expected<UdpTarget, UdpUrlError> parse_udp_url(std::string_view text, const Resolver& resolve = system_resolve);

}  // namespace udp_url
