/*
 * Runs TCP over IPv4 on non-blocking sockets, with all waiting done by one sliced poll. Sending
 * and receiving try the socket first and poll only when it would block, so a passed `until` or a
 * cleared `running` is noticed only once they have to wait. The descriptor must be non-blocking,
 * as connect_tcp makes it; otherwise send or recv could block in the kernel, where neither limit
 * reaches.
 */
#include "net/tcp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace net {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits for `events` on fd, a slice at a time, until `until` or until `running` is cleared.
std::error_code wait_for(int fd, short events, SteadyTime until, const std::atomic<bool>& running) {
  for (;;) {
    if (!running.load()) return std::make_error_code(std::errc::operation_canceled);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::make_error_code(std::errc::timed_out);
    // Rounded up because 0.4 ms cut down to 0 would make poll return at once and spin until the
    // deadline. With 250 ms left, the slices are at most 100, 100 and 50 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count()));
    // POLLERR and POLLHUP end the wait too; the caller's next socket call finds out what happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return last_error();
  }
}

}  // namespace

std::expected<base::UniqueFd, std::error_code> connect_tcp(Endpoint to, SteadyTime until,
                                                            const std::atomic<bool>& running) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.address.value);
  sa.sin_port = htons(to.port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  // An interrupted connect goes on in the background, so it is waited for like EINPROGRESS, not
  // called again.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
  if (auto e = wait_for(fd.get(), POLLOUT, until, running)) return std::unexpected(e);
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(last_error());
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  return fd;
}

std::expected<void, std::error_code> send_all(int fd, std::span<const std::uint8_t> bytes, SteadyTime until,
                                              const std::atomic<bool>& running) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (auto e = wait_for(fd, POLLOUT, until, running)) return std::unexpected(e);
  }
  return {};
}

std::expected<std::size_t, std::error_code> receive_some(int fd, std::span<std::uint8_t> into, SteadyTime until,
                                                         const std::atomic<bool>& running) {
  for (;;) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (auto e = wait_for(fd, POLLIN, until, running)) return std::unexpected(e);
  }
}

}  // namespace net
