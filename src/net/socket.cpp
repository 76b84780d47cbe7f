#include "net/socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace net {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in to_sockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address.value);
  sa.sin_port = htons(e.port);
  return sa;
}

bool bind_to(int fd, Endpoint e) {
  auto sa = to_sockaddr(e);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

template <class T>
bool set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool set_receive_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return set_option(fd, SOL_SOCKET, SO_RCVTIMEO, tv);
}

base::UniqueFd reusable_udp_socket() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) || !set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1))
    fd.reset();
  return fd;
}

}  // namespace

bool usable_lan(std::string_view name, Ipv4 a) {
  if (a.value == 0) return false;
  if ((a.value >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !lower.starts_with("vethernet") && lower.find("vmware") == std::string::npos &&
         lower.find("virtualbox") == std::string::npos;
}

std::vector<Interface> interfaces_named() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    // IPv6 (and ::1 with it) is skipped whole: the subsystem is IPv4 only.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    Ipv4 a{ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr)};
    if ((a.value >> 24) == 127) continue;
    if (!usable_lan(it->ifa_name, a)) continue;
    std::string_view name(it->ifa_name);
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; })) continue;
    out.push_back({std::string(name), a});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Ipv4> ipv4_interfaces() {
  std::vector<Ipv4> out;
  for (auto& i : interfaces_named()) out.push_back(i.address);
  return out;
}

std::string to_string(const Subnet& subnet) {
  return to_string(Ipv4{subnet.address.value & subnet.mask.value}) + "/" +
         std::to_string(std::popcount(subnet.mask.value));
}

bool on_subnet(Subnet subnet, Ipv4 host) {
  const std::uint32_t mask = subnet.mask.value;
  if ((host.value & mask) != (subnet.address.value & mask)) return false;
  if (mask >= 0xFFFFFFFEu) return true;
  const std::uint32_t hostpart = host.value & ~mask;
  return hostpart != 0 && hostpart != ~mask;
}

namespace {

// Every IPv4 address of this network namespace's interfaces with its interface's name, in the
// system's order; a missing netmask counts as the address alone.
std::vector<std::pair<std::string, Subnet>> ipv4_subnets() {
  std::vector<std::pair<std::string, Subnet>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    const auto mask = it->ifa_netmask
                          ? ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr)
                          : 0xFFFFFFFFu;
    out.emplace_back(it->ifa_name, Subnet{Ipv4{address}, Ipv4{mask}});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<Subnet> interface_subnets(std::string_view name) {
  std::vector<Subnet> out;
  for (const auto& [nic, subnet] : ipv4_subnets())
    if (nic == name) out.push_back(subnet);
  return out;
}

std::optional<Subnet> subnet_of_address(Ipv4 address) {
  for (const auto& entry : ipv4_subnets())
    if (entry.second.address == address) return entry.second;
  return std::nullopt;
}

bool udp_port_bindable(std::uint16_t port) {
  auto fd = reusable_udp_socket();
  return fd && bind_to(fd.get(), {Ipv4{0}, port});
}

bool join_group(int fd, Ipv4 group, Ipv4 iface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group.value);
  m.imr_interface.s_addr = htonl(iface.value);
  return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

bool set_receive_buffer(int fd, int bytes) { return set_option(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

std::expected<base::UniqueFd, std::error_code> open_multicast_listener(std::uint16_t port, Ipv4 group,
                                                                       std::chrono::milliseconds timeout) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::unexpected(last_error());
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) return std::unexpected(last_error());
  // Linux otherwise delivers the datagrams of every group any socket on the port joined; set
  // before the bind, so that nothing of another listener's groups is queued in between.
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
  if (!bind_to(fd.get(), {Ipv4{0}, port})) {
    int err = errno;
    if (err != EPERM && err != EACCES && err != EADDRINUSE) return std::unexpected(std::error_code(err, std::system_category()));
    if (!bind_to(fd.get(), {group, port})) return std::unexpected(last_error());
  }
  if (!set_receive_timeout(fd.get(), timeout)) return std::unexpected(last_error());
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  int joined = 0;
  for (Ipv4 iface : ipv4_interfaces())
    if (join_group(fd.get(), group, iface)) ++joined;
  if (joined == 0) join_group(fd.get(), group, Ipv4{0});
  return fd;
}

std::expected<base::UniqueFd, std::error_code> open_multicast_listener_on(std::uint16_t port, Ipv4 group, Ipv4 iface,
                                                                          std::chrono::milliseconds timeout) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  // Address reuse only. With SO_REUSEPORT Linux hands each sender's datagrams to one socket of
  // the port's group, picked by a hash, whichever interface that socket joined on: the
  // listener of one interface would then take (and report) another interface's announcements,
  // and its own would go to a neighbour. SO_REUSEADDR alone lets the per-interface listeners
  // share the port, and every one of them gets a copy of what arrives for its group.
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::unexpected(last_error());
  // Without this the socket also hears the groups that the listeners of the other interfaces
  // joined on the same port. Set before the bind: between the two, another interface's
  // announcements would be queued here and read later as this interface's.
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
  if (!bind_to(fd.get(), {Ipv4{0}, port})) return std::unexpected(last_error());
  in_addr out{htonl(iface.value)};
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, out);
  if (!set_receive_timeout(fd.get(), timeout)) return std::unexpected(last_error());
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  if (!join_group(fd.get(), group, iface)) return std::unexpected(last_error());
  return fd;
}

std::expected<base::UniqueFd, std::error_code> open_unicast(Endpoint bind, std::chrono::milliseconds timeout) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  if (!bind_to(fd.get(), bind)) return std::unexpected(last_error());
  if (!set_receive_timeout(fd.get(), timeout)) return std::unexpected(last_error());
  return fd;
}

}  // namespace net
