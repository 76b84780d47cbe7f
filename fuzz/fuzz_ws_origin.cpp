// The Origin and Host headers of a Control API upgrade request as the server judges them:
// the first byte chooses whether a token is set, the rest is the Origin, a newline, the Host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/ws_api/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ws_api::Senders senders = [] {
    ws_api::Senders s;
    s.permits = [](const boost::asio::ip::address& ip) { return ip.is_loopback(); };
    return s;
  }();
  if (size == 0) return 0;
  bool token_set = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto newline = rest.find('\n');
  std::string_view origin = rest.substr(0, newline);
  std::string_view host = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  bool allowed = ws_api::origin_allowed(origin, host, token_set, senders);
  if (token_set && !allowed) __builtin_trap();
  return 0;
}
