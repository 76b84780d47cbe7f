/*
 * Fills one DanteInfo through blocking requests made on a leased context. The device itself is
 * asked first for its sample rate and channels; when it lists no transmit channels the work ends
 * there. The other known devices are then opened in turn and their subscriptions matched against
 * the device's name, with matches adding format and address to the same record. The first
 * multicast flow ends that search; without one, the first transmit channel is resolved as a last
 * source of a flow.
 */
#include "streams/dante/query.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>

#include <ruvo.h>

#include "base/text.hpp"
#include "streams/dante/bridge.hpp"

namespace aoip::dante {

namespace {

struct CloseDevice {
  void operator()(ruvo_device_handle* h) const { ruvo_device_close(h); }
};
using DeviceHandle = std::unique_ptr<ruvo_device_handle, CloseDevice>;

DeviceHandle open_device(ruvo_context* context, std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return nullptr;
  ruvo_device_handle* h = nullptr;
  if (ruvo_device_open(context, std::string(address).c_str(), &h) != RUVO_OK) return nullptr;
  return DeviceHandle(h);
}

// A fixed text field of the library's records, up to its first zero byte.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  // The bound N matters for a field filled to its last byte, which has no terminator to stop at.
  return text::utf8_lossy(std::string_view(field, strnlen(field, N)));
}

// Folds A to Z only, whatever the locale: "Stage-1" equals "STAGE-1", while bytes outside ASCII
// must match exactly.
bool ascii_ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

::net::Ipv4 address_of(const ruvo_audio_endpoint& e) { return ::net::Ipv4{ntohl(e.ipv4)}; }

bool multicast_flow(const ruvo_audio_endpoint& e) { return ::net::is_multicast(address_of(e)) || e.kind == 2; }

// What every endpoint found says of the format, kept or not.
void take_format(DanteInfo& info, const ruvo_audio_endpoint& e) {
  // Other depths leave the earlier value alone, so an endpoint giving 0 does not erase a known 24.
  if (e.bits == 16 || e.bits == 24 || e.bits == 32) info.bits = static_cast<std::uint16_t>(e.bits);
  // This replaces the rate the device itself reported; the last endpoint with a non-zero rate
  // wins.
  if (e.sample_rate != 0) info.sample_rate = e.sample_rate;
}

// Keeps a flow: a multicast one always (answers true: the search ends), else the first
// unicast one.
bool keep_flow(DanteInfo& info, const ruvo_audio_endpoint& e) {
  if (multicast_flow(e)) {
    // A unicast address kept earlier stays in the record, but the port is overwritten and from
    // here on belongs to the multicast flow.
    info.multicast = address_of(e);
    info.port = e.port;
    return true;
  }
  // Only the first unicast endpoint is taken, so address and port come from the same one; a zero
  // address does not count as a flow.
  if (!info.unicast && e.ipv4 != 0) {
    info.unicast = address_of(e);
    info.port = e.port;
  }
  return false;
}

// Asks one other device for the receive channels subscribed to `name`; true once a multicast
// flow was found.
bool search_subscribers(ruvo_context* context, std::string_view other, std::string_view name, DanteInfo& info) {
  auto device = open_device(context, other);
  if (!device) return false;
  std::vector<ruvo_subscription_entry> subs(kMaxSubscriptions);
  std::size_t count = 0;
  if (ruvo_device_list_subscriptions(device.get(), subs.data(), subs.size(), &count) != RUVO_OK) return false;
  // Clamped to the buffer, since resizing to a larger count would append blank entries.
  subs.resize(std::min(count, subs.size()));
  for (const auto& s : subs) {
    if (!ascii_ci_equal(field_text(s.tx_device), name)) continue;
    ruvo_audio_endpoint e{};
    if (ruvo_device_get_rx_flow_endpoint(device.get(), s.rx_channel, &e) != RUVO_OK) continue;
    // Comes before the flow is judged, so the multicast endpoint that ends the search still gives
    // its format.
    take_format(info, e);
    if (keep_flow(info, e)) return true;
  }
  return false;
}

}  // namespace

std::optional<DanteInfo> query(Bridge& bridge, std::string_view address, std::string_view name,
                               const std::vector<std::string>& known, std::string_view key) {
  // Held to the end: the context stays alive and the address claimed while the query runs.
  auto lease = bridge.begin_query(key, address);
  if (!lease) return std::nullopt;
  ruvo_context* context = lease->context->context();
  // Declared after the lease and so destroyed before it: the handle closes while the context is
  // still held.
  auto device = open_device(context, address);
  if (!device) return std::nullopt;

  DanteInfo info;
  std::int32_t rate = 0;
  // A negative rate must not reach the cast, where -1 would become 4294967295.
  if (ruvo_device_get_sample_rate(device.get(), &rate) == RUVO_OK && rate > 0)
    info.sample_rate = static_cast<std::uint32_t>(rate);

  std::vector<ruvo_channel_entry> channels(kMaxTxChannels);
  std::size_t count = 0;
  if (ruvo_device_list_channels(device.get(), 0, channels.data(), channels.size(), &count) == RUVO_OK) {
    // With 128 entries of room, a reported count of 200 is stored as 128, and the loop below stays
    // inside the buffer.
    count = std::min(count, channels.size());
    info.tx_channels = static_cast<std::uint16_t>(count);
    for (std::size_t i = 0; i < count; ++i) info.tx_names.push_back(field_text(channels[i].name));
  }
  // The buffer can be reused because the transmit names were already copied out; of the receive
  // channels only the number is kept.
  if (ruvo_device_list_channels(device.get(), 1, channels.data(), channels.size(), &count) == RUVO_OK)
    info.rx_channels = static_cast<std::uint16_t>(std::min(count, channels.size()));
  // A failed listing (no value) and an empty one both stop here, which is what makes front() below
  // valid.
  if (!info.tx_channels || *info.tx_channels == 0) return info;

  bool found = false;
  for (const auto& other : known) {
    if (other.empty() || other == address) continue;
    if ((found = search_subscribers(context, other, name, info))) break;
  }

  const std::string& first = info.tx_names.front();
  // Also runs after a unicast hit, because found stands for multicast only. A unicast answer then
  // leaves address and port as they are, while a multicast one takes over the port.
  if (!found && !first.empty() && name.find('\0') == std::string_view::npos &&
      first.find('\0') == std::string::npos) {
    ruvo_audio_endpoint e{};
    if (ruvo_resolve_audio_endpoint(context, std::string(name).c_str(), first.c_str(), &e) == RUVO_OK) {
      keep_flow(info, e);
      take_format(info, e);
    }
  }
  return info;
}

}  // namespace aoip::dante
