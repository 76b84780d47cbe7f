// One Livewire advertisement, as the "ip-livewire-advd" thread receives it, read into its
// stream entries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "streams/ip/livewire.hpp"
#include "streams/ip/livewire_discovery.hpp"

// Parses one datagram, cut to the receive buffer's size, and traps if the advertisement or a
// stream made from it breaks a rule; rejected input ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lw = aoip::ip::livewire;
  if (size > lw::kAdvdBufferBytes) size = lw::kAdvdBufferBytes;
  auto advert = lw::parse_advert(std::span(data, size));
  if (!advert) return 0;
  if (advert->terminal_address == 0 || advert->sources.size() > lw::kMaxFields) __builtin_trap();
  // Sources may appear only when the advertisement is flagged as carrying them.
  if (!advert->sources_advertisement && !advert->sources.empty()) __builtin_trap();
  for (const auto& s : aoip::ip::discovery::advert_streams(*advert, "eth0", 1)) {
    if (!s.id.starts_with("livewire:") || s.name.empty() || (s.channels != 2 && s.channels != 8)) __builtin_trap();
    // Names must be printable ASCII, 0x20 to 0x7E.
    for (unsigned char c : s.name)
      if (c < 0x20 || c > 0x7E) __builtin_trap();
    (void)aoip::model::to_json(s).dump();
  }
  return 0;
}
