#include "net/address.hpp"

#include <arpa/inet.h>

#include <array>

namespace net {

std::string to_string(Ipv4 address) {
  in_addr a{htonl(address.value)};
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &a, text.data(), text.size());
  return text.data();
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // "255.255.255.255" is the longest form; anything longer, or with a zero byte, is not one.
  std::array<char, INET_ADDRSTRLEN> buffer{};
  if (text.size() >= buffer.size() || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buffer.data(), text.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buffer.data(), &a) != 1) return std::nullopt;
  return Ipv4{ntohl(a.s_addr)};
}

bool is_multicast(Ipv4 a) { return (a.value >> 24) >= 224 && (a.value >> 24) <= 239; }

}  // namespace net
