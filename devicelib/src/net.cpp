/*
 * Wraps the system's socket and interface calls so that a failure comes back as false or an empty
 * optional. Addresses stay in network order, and reachable_from converts to host order only to
 * look at the host bits and the first octet. It reads the interface list anew when it needs it,
 * and answers true when it cannot tie the given text to a usable interface.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace ruvo::net {

// Closes the descriptor held before taking the new one, so fd must not be the one already held.
void socket_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool set_receive_timeout(int fd, std::int64_t ms) {
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::optional<in_addr> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::string ipv4_text(std::uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<std::vector<interface_address>> ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the system's list on every way out, also when growing the vector throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<interface_address> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    interface_address a;
    a.name = i->ifa_name;
    a.index = ::if_nametoindex(i->ifa_name);
    a.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_netmask) a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  return out;
}

bool reachable_from(const std::string& interface, std::uint32_t addr) {
  if (interface.empty()) return true;
  if ((ntohl(addr) >> 24) == 127) return true;  // a device of this computer: nothing leaves it
  const auto list = ipv4_interfaces();
  if (!list) return true;
  std::string device;
  for (const auto& a : *list) {
    if (!a.up || a.loopback) continue;
    if (ipv4_text(a.addr) == interface || a.name == interface) {
      // An alias such as "eth0:1" is cut to "eth0", so the second loop tries the subnets of every
      // address on that device.
      device = a.name.substr(0, a.name.find(':'));
      break;
    }
  }
  if (device.empty()) return true;
  for (const auto& a : *list) {
    if (a.name.substr(0, a.name.find(':')) != device) continue;
    // An entry without a mask counts as a single address.
    const std::uint32_t mask = a.mask ? a.mask : 0xFFFFFFFFu;
    if ((addr & mask) != (a.addr & mask)) continue;
    const std::uint32_t host = ntohl(addr) & ~ntohl(mask);
    // Neither the network's own address nor its broadcast address (except on /31 and /32).
    if (ntohl(mask) >= 0xFFFFFFFEu || (host != 0 && host != ~ntohl(mask))) return true;
  }
  return false;
}

}  // namespace ruvo::net
