/*
 * Sends a request to a device over UDP and returns the reply that matches it. Each attempt sends
 * once and then reads until its own deadline. A datagram that fails the address, length or id
 * check is skipped without ending the wait, while a receive timeout leads on to the next send.
 */
#include "arc_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "net.hpp"

namespace ruvo::arc {

std::optional<std::vector<std::uint8_t>> client::exchange(const endpoint& to, const std::vector<std::uint8_t>& request,
                                                          std::uint16_t transaction) const {
  using clock = std::chrono::steady_clock;
  net::socket_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  // A negative timeout counts as zero, and with zero the request goes out once and no reply is
  // read.
  const std::int64_t timeout = timeout_ms > 0 ? timeout_ms : 0;
  net::set_receive_timeout(sock.get(), timeout);
  const auto addr = net::parse_ipv4(to.host);
  if (!addr) return std::nullopt;

  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(to.port);
  dest.sin_addr = *addr;

  std::array<std::uint8_t, max_reply> buf;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest) < 0)
      return std::nullopt;
    if (timeout == 0) return std::nullopt;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
    while (clock::now() < deadline) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // this attempt timed out
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      // Only the device itself may answer: a datagram from any other address is dropped.
      if (from_len < sizeof(sockaddr_in) || from.sin_family != AF_INET || from.sin_addr.s_addr != addr->s_addr)
        continue;
      // The length is checked first because bytes 4 and 5 are read next.
      if (n < 10) continue;
      // The id is big-endian: bytes 0x12 and 0x34 give 0x1234.
      const auto id = static_cast<std::uint16_t>(buf[4] << 8 | buf[5]);
      if (id != transaction) continue;
      return std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
    }
  }
  return std::nullopt;
}

}  // namespace ruvo::arc
