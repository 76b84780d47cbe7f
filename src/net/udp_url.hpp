#pragma once
// udp:// addresses: udp://[source@][group]:port, IPv4 only. The play queue checks an
// address with it before the player sees it; the udp:// receiver opens what it parsed.

#include <atomic>
#include <chrono>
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

// A udp:// address whose grammar was checked and whose names are not yet looked up.
struct UdpAddress {
  std::string group;                  // the group or unicast host; empty for 0.0.0.0
  std::optional<std::string> source;  // the source filter's host; none when absent or empty
  std::uint16_t port = kDefaultPort;
  // A host that is not a dotted-decimal address: resolving asks the name service.
  bool needs_lookup() const;
  friend bool operator==(const UdpAddress&, const UdpAddress&) = default;
};

// Looks a host name up (with the port as service); the IPv4 addresses of the answer in its
// order, empty when the lookup failed or gave none. The default asks the system resolver.
using Resolver = std::function<std::vector<Ipv4>(const std::string& host, std::uint16_t port)>;
std::vector<Ipv4> system_resolve(const std::string& host, std::uint16_t port);

// True when `text` without surrounding white space begins with "udp://" in any letter case.
bool is_udp_url(std::string_view text);

// The grammar alone: udp://[source@][group]:port, IPv4 only, port 1234 when left out; the
// address ends at the first "/", "?" or "#". Never asks the name service, so it may run on
// the main thread.
std::expected<UdpAddress, UdpUrlError> check_udp_url(std::string_view text);

// The hosts of a checked address as IPv4 addresses; only a host that is not dotted-decimal
// is given to `resolve`.
std::expected<UdpTarget, UdpUrlError> resolve_udp_address(const UdpAddress& address, const Resolver& resolve);

// check_udp_url, then resolve_udp_address. May block for as long as `resolve` does.
std::expected<UdpTarget, UdpUrlError> parse_udp_url(std::string_view text, const Resolver& resolve = system_resolve);

// How long one lookup of a udp:// host may take before it counts as unresolved.
inline constexpr std::chrono::seconds kLookupDeadline{5};
// Lookups still running after their caller gave up; beyond this many a new one answers
// unresolved at once, so a name server that never answers cannot pile up threads.
inline constexpr int kMaxLingeringLookups = 8;

// A resolver that asks `resolve` on a thread of its own and answers what it found within
// `deadline`, or nothing once the deadline passed or `cancelled` turned true (looked at
// every 50 ms; it must outlive every call). A lookup cut short runs on to its own end on its
// thread, holding only its own copy of what it needs.
Resolver bounded_resolver(Resolver resolve, std::chrono::milliseconds deadline,
                          const std::atomic<bool>* cancelled);

}  // namespace udp_url
