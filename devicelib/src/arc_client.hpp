#pragma once
// Sends one device-query request to one device and waits for the matching reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::arc {

// Where a device answers: its dotted IPv4 address and its query port.
struct endpoint {
  std::string host;
  std::uint16_t port = 4440;
};

struct client {
  std::int64_t timeout_ms = 500;
  std::uint8_t retries = 2;
  std::string interface;  // carried for the context; the exchange does not use it

  // Sends the request up to retries + 1 times and gives the first datagram from the
  // device's own address that carries the transaction id (an older attempt's reply
  // included); nothing when no such reply came or a socket step failed. Each call has its
  // own socket, so calls may run on several threads at once.
  std::optional<std::vector<std::uint8_t>> exchange(const endpoint& to, const std::vector<std::uint8_t>& request,
                                                    std::uint16_t transaction) const;
};

// Receive buffer size: the longest reply taken.
inline constexpr std::size_t max_reply = 8192;

}  // namespace ruvo::arc
