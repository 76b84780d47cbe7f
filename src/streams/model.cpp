/*
 * Gives stream records and protocol names their outward form: JSON for the former, fixed
 * lower-case words for the latter. It also supplies the size cap for descriptions and the
 * wall-clock stamp that discovery puts into records. The functions share no state and may be
 * called in any order.
 */
#include "streams/model.hpp"

#include <array>
#include <chrono>

#include "commands/record_reader.hpp"

namespace aoip::model {

std::string_view protocol_text(Protocol p) {
  switch (p) {
    case Protocol::aes67: return "aes67";
    case Protocol::ravenna: return "ravenna";
    case Protocol::livewire: return "livewire";
    case Protocol::dante: return "dante";
  }
  // Reached only by a value outside the enumerators.
  return "aes67";
}

std::optional<Protocol> protocol_from_text(std::string_view text) {
  // Searches through protocol_text, so both directions share one set of words. The match is exact,
  // including case.
  for (Protocol p : kProtocols)
    if (protocol_text(p) == text) return p;
  return std::nullopt;
}

std::string protocol_error(const nlohmann::json& value) {
  std::array<std::string_view, std::size(kProtocols)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = protocol_text(kProtocols[i]);
  // The list in this message is written out by hand, so a new protocol has to be added here as
  // well as to kProtocols. A value that is accepted gives an empty string.
  auto read = commands::read_variant(value, names, "one of `aes67`, `ravenna`, `livewire`, `dante`");
  return read ? std::string() : read.error();
}

std::string cap_sdp(std::string text) {
  if (text.size() <= kMaxSdpBytes) return text;
  // The byte at this index is the first to be dropped. If it is the third byte of a three-byte
  // character, the loop steps back two places and the whole character goes.
  std::size_t end = kMaxSdpBytes;
  // Step back over continuation bytes so that no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

nlohmann::ordered_json to_json(const StreamInfo& s) {
  nlohmann::ordered_json detail = nlohmann::ordered_json::array();
  for (const auto& [label, value] : s.detail) detail.push_back({label, value});
  nlohmann::ordered_json rx = nlohmann::ordered_json::array();
  for (const auto& c : s.rx_channel_list)
    rx.push_back({{"number", c.number},
                  {"name", c.name},
                  {"subTxDevice", c.sub_tx_device},
                  {"subTxChannel", c.sub_tx_channel},
                  {"subStatus", c.sub_status}});
  // The ordered type keeps insertion order, so the assignments below fix the order of keys in the
  // output.
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["protocol"] = protocol_text(s.protocol);
  out["name"] = s.name;
  out["source"] = s.source;
  out["destination"] = s.destination;
  out["port"] = s.port;
  out["nic"] = s.nic;
  out["channels"] = s.channels;
  out["sampleRate"] = s.sample_rate;
  out["codec"] = s.codec;
  out["lastSeenMs"] = s.last_seen_ms;
  out["sdp"] = s.sdp;
  out["detail"] = std::move(detail);
  out["redundant"] = s.redundant;
  out["txChannels"] = s.tx_channels;
  out["rxChannels"] = s.rx_channels;
  out["rxChannelList"] = std::move(rx);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<StreamInfo>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  return out;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned cast, so it gives 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace aoip::model
