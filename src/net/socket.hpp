#pragma once
// UDP sockets as every receiver of the program opens them: the options, the interface list
// and the multicast joins in one place. Each call answers an owned descriptor or the
// system's error; nothing is left open on failure.

#include <chrono>
#include <cstdint>
#include <expected>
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

// A unicast receiver bound to `bind`, with `timeout` as SO_RCVTIMEO.
std::expected<base::UniqueFd, std::error_code> open_unicast(Endpoint bind, std::chrono::milliseconds timeout);

// SO_RCVBUF; false when the system refused it.
bool set_receive_buffer(int fd, int bytes);

// The first usable IPv4 address of every interface in the system's order: loopback,
// link-local and virtual-machine adapters left out.
std::vector<Ipv4> ipv4_interfaces();

// IP_ADD_MEMBERSHIP of `group` on the interface with address `iface` (0.0.0.0: the default).
bool join_group(int fd, Ipv4 group, Ipv4 iface);

}  // namespace net
