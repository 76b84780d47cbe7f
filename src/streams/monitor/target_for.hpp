#pragma once
// A stream of the discovery store as a playable target for one channel pair.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "net/socket.hpp"
#include "streams/model.hpp"
#include "streams/monitor/target.hpp"

namespace aoip::monitor {

// Checks in this order: the destination is a dotted IPv4 address in 224.0.0.0/4 (else
// unicast); the port is not 0 (else no port); the codec names a sample width (else codec).
// The interface is the usable one named like the entry's `nic` (none when no interface has
// that name); 0 channels play as one, a rate of 0 as 48 kHz. The senders played are those
// the entry's description lets through its source filters for the group (addresses only;
// host names in a filter cannot be matched and are left out); without a filter any sender.
std::expected<Target, StreamError> target_for(const model::StreamInfo& entry, std::uint16_t left, std::uint16_t right,
                                             const std::vector<::net::Interface>& interfaces);
// The same over the system's usable interfaces.
std::expected<Target, StreamError> target_for(const model::StreamInfo& entry, std::uint16_t left, std::uint16_t right);

}  // namespace aoip::monitor
