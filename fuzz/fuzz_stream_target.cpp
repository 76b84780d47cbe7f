// target_for on store records whose destination, codec, source and interface come from the
// network (SAP, RAVENNA, Livewire, Dante): arbitrary texts, ports, channel counts and rates,
// and descriptions whose source filters choose the senders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"
#include "streams/monitor/target_for.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  aoip::model::StreamInfo e;
  e.id = "aes67:fuzz";
  e.port = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  e.channels = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
  e.sample_rate = static_cast<std::uint32_t>(data[4]) << 16 | static_cast<std::uint32_t>(data[5]) << 8;
  const auto left = static_cast<std::uint16_t>(data[6] << 4), right = static_cast<std::uint16_t>(data[7]);
  // The rest: destination, codec, source and nic, separated by NUL bytes, then a description.
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  std::vector<std::string> parts;
  while (parts.size() < 4) {
    auto cut = rest.find('\0');
    parts.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  e.destination = parts[0];
  e.codec = parts[1];
  e.source = parts[2];
  e.nic = parts[3];
  e.sdp = std::string(rest);  // its source filters choose the senders
  const std::vector<::net::Interface> nics{{"eth0", ::net::Ipv4{0x0A000002}}, {e.nic, ::net::Ipv4{0xC0A80102}}};
  auto t = aoip::monitor::target_for(e, left, right, nics);
  if (t) {
    if (!::net::is_multicast(t->group) || t->port == 0 || t->channels == 0 || t->rate == 0) __builtin_trap();
    if (t->bytes_per_sample < 2 || t->bytes_per_sample > 4) __builtin_trap();
    if (t->left != left || t->right != right) __builtin_trap();
  } else {
    (void)aoip::monitor::to_json(t.error()).dump();
  }
  return 0;
}
