#pragma once
// UDP sockets as every receiver of the program opens them: the options, the interface list
// and the multicast joins in one place. Each call answers an owned descriptor or the
// system's error; nothing is left open on failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/address.hpp"

namespace net {

// A multicast listener: address and port reuse, bound to the port (or to the group when
// the wildcard bind is refused), IP_MULTICAST_ALL off, the group joined on every usable
// interface or else through the system's default one, `timeout` as SO_RCVTIMEO so a
// receive loop notices its stop flag.
std::expected<base::UniqueFd, std::error_code> open_multicast_listener(std::uint16_t port, Ipv4 group,
                                                                       std::chrono::milliseconds timeout);

// A multicast listener on one interface: address reuse (not port reuse: see socket.cpp),
// bound to 0.0.0.0:`port`,
// `iface` as the outgoing multicast interface, `timeout` as SO_RCVTIMEO, IP_MULTICAST_ALL off,
// and `group` joined on `iface` alone; a failed join is the call's error.
std::expected<base::UniqueFd, std::error_code> open_multicast_listener_on(std::uint16_t port, Ipv4 group, Ipv4 iface,
                                                                          std::chrono::milliseconds timeout);

// A unicast receiver bound to `bind`, with `timeout` as SO_RCVTIMEO.
std::expected<base::UniqueFd, std::error_code> open_unicast(Endpoint bind, std::chrono::milliseconds timeout);

// SO_RCVBUF; false when the system refused it.
bool set_receive_buffer(int fd, int bytes);

// Whether an interface address is one to work on: not 0.0.0.0, not link-local
// (169.254.0.0/16), not a virtual-machine adapter ("vethernet..." or containing "vmware" or
// "virtualbox", ASCII case ignored). Loopback is left to the caller.
bool usable_lan(std::string_view name, Ipv4 address);

struct Interface {
  std::string name;
  Ipv4 address;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// One entry per interface name, in the system's order, with its first usable IPv4 address
// (an address that is not usable does not take its interface's place); loopback left out.
// Empty when the system's list cannot be read.
std::vector<Interface> interfaces_named();

// The addresses of interfaces_named(), in the same order.
std::vector<Ipv4> ipv4_interfaces();

// One IPv4 network of an interface: an address of it and the netmask.
struct Subnet {
  Ipv4 address;
  Ipv4 mask;
  friend bool operator==(const Subnet&, const Subnet&) = default;
};
// "10.0.0.0/24".
std::string to_string(const Subnet& subnet);

// Whether `host` is a host of `subnet`: same network, and neither its network nor its
// broadcast address (a /31 or /32 has neither).
bool on_subnet(Subnet subnet, Ipv4 host);

// Every IPv4 network of the interface named `name`, in the system's order; empty when it has
// none or the system's list cannot be read.
std::vector<Subnet> interface_subnets(std::string_view name);

// The network of the interface address `address` as the system holds it; none when no
// interface of the calling thread's network namespace carries it or the list cannot be read.
std::optional<Subnet> subnet_of_address(Ipv4 address);

// Whether UDP `port` on 0.0.0.0 can be bound with address and port reuse (the socket is
// closed again at once).
bool udp_port_bindable(std::uint16_t port);

// IP_ADD_MEMBERSHIP of `group` on the interface with address `iface` (0.0.0.0: the default).
bool join_group(int fd, Ipv4 group, Ipv4 iface);

}  // namespace net
