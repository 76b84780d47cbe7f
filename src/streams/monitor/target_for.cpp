/*
 * Turns a discovered stream into a Target, or into the first reason it cannot be played. The
 * checks come before the Target is filled, so a failed call hands back no half-built one. The
 * shorter overload supplies the system's interfaces and leaves the work to the longer one.
 */
#include "streams/monitor/target_for.hpp"

#include "streams/ip/sdp.hpp"
#include "streams/net.hpp"

namespace aoip::monitor {

std::expected<Target, StreamError> target_for(const model::StreamInfo& entry, std::uint16_t left, std::uint16_t right,
                                             const std::vector<::net::Interface>& interfaces) {
  auto group = ::net::parse_ipv4(entry.destination);
  if (!group || !::net::is_multicast(*group)) return std::unexpected(StreamError{StreamError::Kind::unicast, {}});
  if (entry.port == 0) return std::unexpected(StreamError{StreamError::Kind::no_port, {}});
  std::optional<::net::Ipv4> nic;
  // The first interface of that name wins; without one nic stays empty, and the group is joined on
  // every usable interface.
  for (const auto& i : interfaces)
    if (i.name == entry.nic) {
      nic = i.address;
      break;
    }
  auto bytes = bytes_per_sample(entry.codec);
  if (!bytes) return std::unexpected(bytes.error());
  Target t;
  t.id = entry.id;
  t.name = entry.name;
  t.channels = entry.channels == 0 ? 1 : entry.channels;
  t.bytes_per_sample = *bytes;
  t.left = left;
  t.right = right;
  t.group = *group;
  t.rate = entry.sample_rate == 0 ? 48000 : entry.sample_rate;
  t.port = entry.port;
  t.nic = nic;
  // Looks the filters up by the parsed group, not by the entry's own text.
  const auto filter = aoip::ip::sdp::source_filter(entry.sdp, ::net::to_string(*group));
  auto addresses = [](const std::vector<std::string>& texts) {
    std::vector<::net::Ipv4> out;
    for (const auto& text : texts)
      if (auto a = ::net::parse_ipv4(text)) out.push_back(*a);
    return out;
  };
  t.senders.include = addresses(filter.include);
  t.senders.exclude = addresses(filter.exclude);
  return t;
}

std::expected<Target, StreamError> target_for(const model::StreamInfo& entry, std::uint16_t left, std::uint16_t right) {
  return target_for(entry, left, right, aoip::net::interfaces_named());
}

}  // namespace aoip::monitor
