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

bool is_multicast(Ipv4 a) { return (a.value >> 24) >= 224 && (a.value >> 24) <= 239; }

}  // namespace net
