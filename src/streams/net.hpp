#pragma once
// The interfaces this subsystem works on and the multicast UDP listeners every receiver of it
// opens (SAP, Livewire advertisements, the stream receiver, udp://). Free functions without
// shared state, callable from any thread; IPv4 only. The socket work itself lives in the net
// room (net/socket.hpp); these are the names the stream code uses.
//
// Every listener has address reuse, so the per-interface listeners of one role share their
// port in this process and with other programs that set it too (open_listener adds port
// reuse; open_listener_on must not, see net/socket.cpp), and IP_MULTICAST_ALL off, so a
// socket hears only the groups it joined itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"

namespace aoip::net {

using Ipv4 = ::net::Ipv4;
// (name, address): an interface and its first usable IPv4 address.
using Interface = ::net::Interface;
// A listener socket; the caller closes it by dropping it.
using Listener = base::UniqueFd;

// False for 0.0.0.0, 169.254.0.0/16 and virtual-machine adapters (names beginning with
// "vethernet", or containing "vmware" or "virtualbox", ASCII case ignored).
inline bool usable_lan(std::string_view name, Ipv4 address) { return ::net::usable_lan(name, address); }

// One entry per usable interface, with its first usable IPv4 address, in the system's order;
// loopback and IPv6 left out; empty when the system's list cannot be read.
inline std::vector<Interface> interfaces_named() { return ::net::interfaces_named(); }

// The addresses of interfaces_named(), same order.
inline std::vector<Ipv4> ipv4_ifaces() { return ::net::ipv4_interfaces(); }

// Bound to 0.0.0.0:port (to group:port when that bind is refused or the port is held), the
// group joined on every usable interface, else through the system's default interface.
inline std::expected<Listener, std::error_code> open_listener(std::uint16_t port, Ipv4 group,
                                                             std::chrono::milliseconds timeout) {
  return ::net::open_multicast_listener(port, group, timeout);
}

// Bound to 0.0.0.0:port with the group joined on `iface` only, so it hears that interface's
// datagrams of the group and no other's; the join's failure is the call's error.
inline std::expected<Listener, std::error_code> open_listener_on(std::uint16_t port, Ipv4 group, Ipv4 iface,
                                                                std::chrono::milliseconds timeout) {
  return ::net::open_multicast_listener_on(port, group, iface, timeout);
}

// Whether UDP 5353 on 0.0.0.0 can be bound with address and port reuse; leaves no socket open.
inline bool mdns_port_available() { return ::net::udp_port_bindable(5353); }

}  // namespace aoip::net
