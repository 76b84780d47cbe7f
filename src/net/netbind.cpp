/*
 * Opens listening TCP sockets and waits out a port that is still in use. bind_once makes a single
 * attempt with a fresh socket, and bind_until repeats it while the error is address_in_use and the
 * deadline lies ahead. A failed attempt closes its descriptor as the UniqueFd goes out of scope.
 */
#include "net/netbind.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace netbind {
namespace {

// Must be called right after the failing call; in the returns below, errno is read before the
// descriptor's destructor can change it.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<base::UniqueFd, std::error_code> bind_once(Family family, std::uint16_t port) {
  int domain = family == Family::v4 ? AF_INET : AF_INET6;
  base::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  int on = 1;
  // Lets the bind succeed while old connections linger in TIME_WAIT; a live listener still holds
  // the port.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(last_error());
  int rc = 0;
  if (family == Family::v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    // Without IPV6_V6ONLY the [::] socket claims the IPv4 port too and cannot be bound
    // beside 0.0.0.0.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return std::unexpected(last_error());
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return std::unexpected(last_error());
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<base::UniqueFd, std::error_code> bind_until(Family family, std::uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto bound = bind_once(family, port);
    // The deadline is checked after an attempt, so even a deadline already past gets one try.
    if (bound || bound.error() != std::errc::address_in_use || std::chrono::steady_clock::now() >= deadline)
      return bound;
    std::this_thread::sleep_for(kRetryStep);
  }
}

std::expected<base::UniqueFd, std::error_code> bind_retrying(std::uint16_t port) {
  return bind_until(Family::v4, port, std::chrono::steady_clock::now() + kRetryWindow);
}

}  // namespace netbind
