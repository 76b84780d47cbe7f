#pragma once
// The Dante device query: asks one device over the library's query protocol for its sample
// rate and channels, and finds where its audio goes by asking the other known devices which of
// their receive channels are subscribed to it (a multicast flow preferred), falling back on
// the library's endpoint resolution for its first transmit channel.
//
// Blocking: every request waits for its reply with the library's time-out and retries, so a
// query that meets devices that do not answer takes seconds; it runs on a worker of its own.
// It holds CTXS only to find its context (Bridge::begin_query).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"

namespace aoip::dante {

class Bridge;

// The transmit channels a query lists at most, and the subscriptions it reads per device.
inline constexpr std::size_t kMaxTxChannels = 128;
inline constexpr std::size_t kMaxSubscriptions = 256;

struct DanteInfo {
  std::vector<std::string> tx_names;  // in the device's order; unnamed channels give ""
  std::optional<std::uint16_t> tx_channels;
  std::optional<std::uint16_t> rx_channels;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;  // 16, 24 or 32, 0 when unknown
  std::uint16_t port = 0;  // of the chosen flow
  std::optional<::net::Ipv4> multicast;
  std::optional<::net::Ipv4> unicast;
  friend bool operator==(const DanteInfo&, const DanteInfo&) = default;
};

// Asks the device at `address` (named `name`) on the interface `key`; `known` are the
// addresses of every known Dante device (the device's own and empty ones are passed over).
// None when the interface has no working context, a query of the address runs already, the
// bridge was shut down, or the device cannot be opened.
std::optional<DanteInfo> query(Bridge& bridge, std::string_view address, std::string_view name,
                               const std::vector<std::string>& known, std::string_view key);

}  // namespace aoip::dante
