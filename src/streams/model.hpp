#pragma once
// The stream model: one record per discovered stream, whatever found it. Every discovery path
// builds an aoip::model::StreamInfo and hands it to the one store by value; the page receives
// it as JSON with the keys in the order of the fields below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace aoip::model {

// Which discovery family found a stream, in this order.
enum class Protocol { aes67, ravenna, livewire, dante };

inline constexpr Protocol kProtocols[] = {Protocol::aes67, Protocol::ravenna, Protocol::livewire, Protocol::dante};

// "aes67", "ravenna", "livewire", "dante".
std::string_view protocol_text(Protocol p);
// Exactly one of the four texts (case-sensitive), else none.
std::optional<Protocol> protocol_from_text(std::string_view text);
// The reader's message for a value that is not one of the four texts (the `protocol`
// argument of stream_list).
std::string protocol_error(const nlohmann::json& value);

struct DanteRxChannel {
  std::uint16_t number = 0;
  std::string name, sub_tx_device, sub_tx_channel, sub_status;
  friend bool operator==(const DanteRxChannel&, const DanteRxChannel&) = default;
};

// The longest session description a record keeps. A SAP datagram is read into 8 KiB, but
// its lossy UTF-8 form may be three times that; every path caps what it stores here so that
// the store's memory stays bounded by its entry count.
inline constexpr std::size_t kMaxSdpBytes = 8192;
// `text` cut to at most kMaxSdpBytes, on a UTF-8 character boundary.
std::string cap_sdp(std::string text);

struct StreamInfo {
  std::string id;  // a protocol prefix and a key ("aes67:..."); never empty
  Protocol protocol = Protocol::aes67;
  std::string name;
  std::string source;       // sender address, dotted decimal, or ""
  std::string destination;  // media destination, dotted decimal, or ""
  std::uint16_t port = 0;
  std::string nic;  // the interface of the latest receipt, or ""
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string codec;
  std::uint64_t last_seen_ms = 0;  // wall clock when the record was built
  std::string sdp;
  std::vector<std::pair<std::string, std::string>> detail;  // [label, value] rows, in order
  bool redundant = false;
  std::vector<std::string> tx_channels;
  std::uint16_t rx_channels = 0;
  std::vector<DanteRxChannel> rx_channel_list;
  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// The record as the page receives it, keys in the contract's order.
nlohmann::ordered_json to_json(const StreamInfo& info);
nlohmann::ordered_json to_json(const std::vector<StreamInfo>& list);

// Milliseconds since 1970 of the system clock now (0 before 1970).
std::uint64_t wall_clock_ms();

}  // namespace aoip::model
