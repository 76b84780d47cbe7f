// The udp:// address grammar on arbitrary text. Names resolve through a fixed table so the
// fuzzer never waits on the system resolver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "player/udp_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resolve = [](const std::string& host, std::uint16_t) -> std::vector<udp_source::Ipv4> {
    if (host.size() % 3 == 0) return {udp_source::Ipv4{0xEF000001u + static_cast<std::uint32_t>(host.size())}};
    return {};
  };
  bool udp = udp_source::is_udp_url(text);
  auto r = udp_source::parse_udp_url(text, resolve);
  // The grammar alone accepts every address the full parse accepts.
  auto checked = udp_source::check_udp_url(text);
  if (r && !checked) __builtin_trap();
  if (checked) (void)checked->needs_lookup();
  if (r) {
    // A multicast target binds the wildcard address; a unicast one binds its group.
    if (r->multicast && r->bind.address.value != 0) __builtin_trap();
    if (!r->multicast && r->bind.address != r->group) __builtin_trap();
    if (r->bind.port == 0) __builtin_trap();
  } else {
    (void)r.error().message();
  }
  (void)udp;
  return 0;
}
