// One reply of the Livewire routing protocol, as the routing client reads it, into its
// destinations and their stream entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streams/ip/livewire.hpp"
#include "streams/ip/livewire_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lw = aoip::ip::livewire;
  // The client stops reading once it holds more than this.
  if (size > lw::kMaxReplyBytes + lw::kReadBytes) size = lw::kMaxReplyBytes + lw::kReadBytes;
  auto dests = lw::parse_lwrp_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dests) return 0;
  if (dests->size() > lw::kMaxDests) __builtin_trap();
  for (const auto& d : *dests) {
    if (d.number < 1 || d.channel >= 32768 || d.address.size() > lw::kMaxLineBytes) __builtin_trap();
    auto s = aoip::ip::discovery::dest_stream(d, "192.168.1.10", "", "eth0", 1);
    if (!s.id.starts_with("livewire-dst:192.168.1.10:") || s.name.empty()) __builtin_trap();
    (void)aoip::model::to_json(s).dump();
  }
  return 0;
}
