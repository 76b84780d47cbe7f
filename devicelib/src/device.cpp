// The C interface, second half: device handles and the device queries.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "handles.hpp"
#include "net.hpp"
#include "wire.hpp"

namespace {

using ruvo::wire::channels_per_page;
// Bounds the number of channels that ruvo_device_list_channels plans its pages for, whatever count
// the device reports.
constexpr std::size_t max_channels = 512;
constexpr std::size_t max_pages = 32;
// Used when probing receivers, where the channel count is not asked for first.
constexpr std::size_t resolve_pages = 16;
constexpr auto open_by_name_time = std::chrono::milliseconds(4000);
constexpr std::uint32_t open_by_name_pause_ms = 300;
constexpr std::uint32_t resolve_warm_up_ms = 2500;
// Resolving asks receiver after receiver; all of it, the warm-up included, ends by then.
constexpr auto resolve_time = std::chrono::milliseconds(10000);

using steady = std::chrono::steady_clock;
// Marks a query without a time limit; it is compared for equality before any time left is worked
// out.
constexpr steady::time_point no_deadline = steady::time_point::max();

// The atomic step gives simultaneous queries on one handle different ids, so each exchange can
// tell its own reply. The ids are 16 bits wide and repeat after 65536 queries.
std::uint16_t next_id(ruvo_device_handle& h) { return h.next_transaction.fetch_add(1); }

// One exchange with the device: RUVO_ERR_NO_REPLY without a reply, RUVO_ERR_MALFORMED for
// one shorter than a header. With a deadline the attempts are cut to what fits before it
// (at least one, none longer than the time left); a deadline already passed gives
// RUVO_ERR_NO_REPLY without sending.
int exchange_or_fail(ruvo_device_handle& h, const std::vector<std::uint8_t>& request, std::uint16_t transaction,
                     std::vector<std::uint8_t>& reply, steady::time_point deadline = no_deadline) {
  ruvo::arc::client c;
  if (h.context) {
    // Only devices on the link of the context's interface are asked, whatever address an
    // mDNS answer or a caller names.
    std::string interface;
    {
      // The string is copied under control because ruvo_context_set_interface may assign to it;
      // the lock is gone before the reachability check and the network wait, so neither holds up
      // other calls.
      std::lock_guard lock(h.context->control);
      interface = h.context->client.interface;
    }
    if (!ruvo::net::reachable_from(interface, h.ipv4)) return RUVO_ERR_NO_REPLY;
    c.timeout_ms = h.context->client.timeout_ms;
    c.retries = h.context->client.retries;
  }
  if (deadline != no_deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    // The time left is cut to whole milliseconds, so less than one millisecond counts as passed.
    if (left <= 0) return RUVO_ERR_NO_REPLY;
    if (c.timeout_ms > left) c.timeout_ms = left;
    if (c.timeout_ms > 0) {
      // With a timeout of 500, 2 retries and 1200 ms left, two attempts fit and retries becomes 1.
      // With 300 ms left the timeout has already shrunk to 300, one attempt fits and retries
      // becomes 0. With 2000 ms left four would fit, and the 2 retries stay.
      const auto attempts = std::max<std::int64_t>(1, left / c.timeout_ms);
      if (attempts < c.retries + 1) c.retries = static_cast<std::uint8_t>(attempts - 1);
    }
  }
  const ruvo::arc::endpoint to{ruvo::net::ipv4_text(h.ipv4), h.arc_port};
  auto r = c.exchange(to, request, transaction);
  if (!r) return RUVO_ERR_NO_REPLY;
  if (r->size() < ruvo::wire::header_size) return RUVO_ERR_MALFORMED;
  reply = std::move(*r);
  return RUVO_OK;
}

int query_channel_count(ruvo_device_handle& h, ruvo::wire::channel_count& out) {
  // The same id goes into the request and into the exchange, which skips replies carrying another
  // one.
  const std::uint16_t id = next_id(h);
  std::vector<std::uint8_t> reply;
  if (int rc = exchange_or_fail(h, ruvo::wire::build_get_channel_count(id), id, reply); rc != RUVO_OK) return rc;
  return ruvo::wire::parse_channel_count(reply.data(), reply.size(), out) ? RUVO_OK : RUVO_ERR_MALFORMED;
}

// Asks for up to `pages` pages of transmit or receive channels, handing each parsed page to
// on_page (which returns false to stop). Paging ends quietly at a failed exchange, a failed
// parse or a short page.
template <class Record, class OnPage>
void for_each_page(ruvo_device_handle& h, bool transmit, std::size_t pages, OnPage on_page,
                   steady::time_point deadline = no_deadline) {
  for (std::size_t page = 0; page < pages; ++page) {
    // A new id for every page ties each reply to the page it answers.
    const std::uint16_t id = next_id(h);
    const auto request = transmit ? ruvo::wire::build_get_tx_channel_names(id, static_cast<std::uint16_t>(page))
                                  : ruvo::wire::build_get_rx_channels(id, static_cast<std::uint16_t>(page));
    std::vector<std::uint8_t> reply;
    if (exchange_or_fail(h, request, id, reply, deadline) != RUVO_OK) return;
    std::vector<Record> records;
    bool parsed;
    // Record picks the parser while transmit picks the request, so callers have to pass a matching
    // pair; any type but the transmit record is parsed as receive channels.
    if constexpr (std::is_same_v<Record, ruvo::wire::tx_channel_record>)
      parsed = ruvo::wire::parse_tx_channels(reply.data(), reply.size(), records);
    else
      parsed = ruvo::wire::parse_rx_channels(reply.data(), reply.size(), records);
    if (!parsed) return;
    if (!on_page(records)) return;
    // A page that is not full is the last one. Callbacks may move strings out of the records but
    // must leave the vector's size alone, since this test runs after them.
    if (records.size() < channels_per_page) return;
  }
}

std::size_t pages_for(std::size_t channels) {
  // Rounds up, so one channel needs one page and one channel more than a full page needs two. Zero
  // channels give zero pages, and for_each_page then sends nothing.
  return std::min((channels + channels_per_page - 1) / channels_per_page, max_pages);
}

// Copies at most size - 1 bytes and zero-fills the rest.
template <std::size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  // Clearing first is what guarantees the terminator: in a 32-byte field a 40-byte name keeps 31
  // bytes and ends in NUL.
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

// Asks a receiver where the flow of one of its channels comes from. The result is built in a local
// and copied to out at the end, so a failure leaves the caller's record untouched.
int rx_flow_endpoint(ruvo_device_handle& h, int rx_channel, ruvo_audio_endpoint* out) {
  const std::uint16_t id = next_id(h);
  std::vector<std::uint8_t> reply;
  const auto request = ruvo::wire::build_rx_flow_status_request(id, static_cast<std::uint16_t>(rx_channel));
  if (int rc = exchange_or_fail(h, request, id, reply); rc != RUVO_OK) return rc;
  // A reply that has a header but is too short for a flow status is reported as no flow, not as a
  // malformed reply.
  if (reply.size() < ruvo::wire::rx_flow_reply_size) return RUVO_ERR_NOT_FOUND;
  ruvo::wire::rx_flow_status st;
  if (!ruvo::wire::parse_rx_flow_status(reply.data(), reply.size(), st)) return RUVO_ERR_MALFORMED;
  ruvo_audio_endpoint e;
  // Also leaves channel_count at 0, as it is not filled in from the status.
  std::memset(&e, 0, sizeof e);
  // Copied byte for byte, which keeps the address in network order.
  std::memcpy(&e.ipv4, st.source_ip.data(), 4);
  e.port = st.source_port;
  e.kind = st.source_ip[0] >= 224 && st.source_ip[0] <= 239 ? 2 : 1;
  e.sample_rate = st.sample_rate;
  // A bit depth other than 16, 24 or 32 is reported as 24.
  e.bits = (st.bit_depth == 16 || st.bit_depth == 24 || st.bit_depth == 32) ? st.bit_depth : 24;
  e.aux_value = st.aux_value;
  *out = e;
  return RUVO_OK;
}

}  // namespace

extern "C" {

// Opens a handle from a dotted address without any network traffic, so success does not show that
// a device answers there. Other text is looked up as a device name among the browser's results.
int ruvo_device_open(ruvo_context* ctx, const char* address_or_name, ruvo_device_handle** out) {
  if (!ctx || !address_or_name || !out) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::api::context_use use(ctx);
    // The unique_ptr frees the handle on every early return and exception; release passes it to
    // the caller only on success.
    auto h = std::make_unique<ruvo_device_handle>();
    h->context = ctx;

    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(address_or_name, "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
      if (a > 255 || b > 255 || c > 255 || d > 255) return RUVO_ERR_ARGUMENT;
      // Storing the octets in written order gives network order in memory on any host.
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                     static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
      std::memcpy(&h->ipv4, bytes, 4);
      h->name = address_or_name;
      *out = h.release();
      return RUVO_OK;
    }

    const std::string wanted = ruvo::mdns::ascii_lower(address_or_name);
    // The browser is left running after the lookup; stopping the last browse or destroying the
    // context ends it.
    if (!ruvo::api::start_browser(*ctx)) return RUVO_ERR_BROWSER;
    const auto deadline = std::chrono::steady_clock::now() + open_by_name_time;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& dev : ctx->browser.devices()) {
        // A device whose address is not known yet is passed over, and a later round can still find
        // it. Names are compared without regard to ASCII case.
        if (dev.ipv4 == 0 || ruvo::mdns::ascii_lower(dev.name) != wanted) continue;
        h->name = dev.name;
        h->host = dev.host;
        h->manufacturer = dev.manufacturer;
        h->model = dev.model;
        h->ipv4 = dev.ipv4;
        // Port 0 means none was learnt, so the default query port is used.
        h->arc_port = dev.arc_port ? dev.arc_port : ruvo::mdns::default_arc_port;
        h->cmc_port = dev.cmc_port;
        *out = h.release();
        return RUVO_OK;
      }
      // A minimum of 0 is never reached early, so this sleeps the full 300 ms between looks at the
      // list. A pause begun just before the deadline can stretch the search to about 4.3 seconds.
      ctx->browser.wait_for(0, open_by_name_pause_ms);
    }
    return RUVO_ERR_NOT_FOUND;
  } catch (...) {
    return RUVO_ERR_CREATE;
  }
}

void ruvo_device_close(ruvo_device_handle* h) { delete h; }

int ruvo_device_get_sample_rate(ruvo_device_handle* h, int32_t* rate) {
  if (!h || !rate) return RUVO_ERR_ARGUMENT;
  try {
    const std::uint16_t id = next_id(*h);
    std::vector<std::uint8_t> reply;
    if (int rc = exchange_or_fail(*h, ruvo::wire::build_get_device_settings(id), id, reply); rc != RUVO_OK)
      return rc;
    ruvo::wire::device_settings s{};
    // A rate of zero is treated like an unreadable reply, so on success the caller gets a nonzero
    // rate.
    if (!ruvo::wire::parse_device_settings(reply.data(), reply.size(), s) || s.sample_rate == 0)
      return RUVO_ERR_MALFORMED;
    *rate = static_cast<int32_t>(s.sample_rate);
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

// Asks for the channel count first to know how many pages to request, then collects the pages.
// Direction 0 lists transmit channels and any other value receive channels. Since paging ends
// quietly, a page lost midway shortens the list without raising an error here.
int ruvo_device_list_channels(ruvo_device_handle* h, int direction, ruvo_channel_entry* out, size_t capacity,
                              size_t* count) {
  if (!h || !count) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::wire::channel_count cc;
    if (int rc = query_channel_count(*h, cc); rc != RUVO_OK) return rc;
    const bool transmit = direction == 0;
    const std::size_t n = std::min<std::size_t>(transmit ? cc.tx_count : cc.rx_count, max_channels);

    struct item {
      std::uint16_t number;
      std::string name;
    };
    std::vector<item> items;
    if (transmit) {
      // A transmit channel number reported more than once is listed once, under the first name
      // received.
      std::unordered_set<std::uint16_t> seen;
      for_each_page<ruvo::wire::tx_channel_record>(*h, true, pages_for(n), [&](auto& records) {
        for (auto& r : records)
          if (seen.insert(r.number).second) items.push_back({r.number, std::move(r.name)});
        return true;
      });
    } else {
      for_each_page<ruvo::wire::rx_channel_record>(*h, false, pages_for(n), [&](auto& records) {
        for (auto& r : records) items.push_back({r.number, std::move(r.name)});
        return true;
      });
    }
    return ruvo::api::fill_array(items, out, capacity, count, [&](const item& it, ruvo_channel_entry& e) {
      std::memset(&e, 0, sizeof e);
      e.number = it.number;
      // The caller's own value is handed back, so a direction of 5 lists receive channels marked
      // 5.
      e.direction = direction;
      copy_text(e.name, it.name);
    });
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_device_list_subscriptions(ruvo_device_handle* h, ruvo_subscription_entry* out, size_t capacity,
                                   size_t* count) {
  if (!h || !count) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::wire::channel_count cc;
    if (int rc = query_channel_count(*h, cc); rc != RUVO_OK) return rc;
    std::vector<ruvo::wire::rx_channel_record> subscribed;
    for_each_page<ruvo::wire::rx_channel_record>(*h, false, pages_for(cc.rx_count), [&](auto& records) {
      for (auto& r : records)
        if (!r.tx_channel.empty() || !r.tx_device.empty()) subscribed.push_back(std::move(r));
      return true;
    });
    return ruvo::api::fill_array(subscribed, out, capacity, count,
                                 [](const ruvo::wire::rx_channel_record& r, ruvo_subscription_entry& e) {
                                   std::memset(&e, 0, sizeof e);
                                   e.rx_channel = r.number;
                                   copy_text(e.tx_channel, r.tx_channel);
                                   copy_text(e.tx_device, r.tx_device);
                                   e.status = r.status;
                                   // Status 9 becomes "0x0009".
                                   std::snprintf(e.status_text, sizeof e.status_text, "0x%04X",
                                                 static_cast<unsigned>(r.status));
                                 });
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_device_get_rx_flow_endpoint(ruvo_device_handle* h, int rx_channel, ruvo_audio_endpoint* out) {
  // Channel 0 is refused before anything is sent.
  if (!h || !out || rx_channel == 0) return RUVO_ERR_ARGUMENT;
  try {
    return rx_flow_endpoint(*h, rx_channel, out);
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

// Looks for the flow of a named transmit channel in two places: the flow records learnt by
// browsing, which cost no query, and then the subscriptions of each known receiver. The browser it
// starts keeps running afterwards.
int ruvo_resolve_audio_endpoint(ruvo_context* ctx, const char* device, const char* tx_channel,
                                ruvo_audio_endpoint* out) {
  if (!ctx || !device || !tx_channel || !out) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::api::context_use use(ctx);
    // Taken before the warm-up, so a wait of 2.5 seconds leaves 7.5 of the 10 for asking
    // receivers.
    const auto deadline = steady::now() + resolve_time;
    ruvo::api::start_browser(*ctx);  // a failed start shows as nothing found
    // Returns as soon as one device is published, so the full wait is spent only when none is.
    ctx->browser.wait_for(1, resolve_warm_up_ms);
    // Only the device name is lowered; the channel name has to match exactly, case included.
    const std::string key = ruvo::mdns::ascii_lower(device);
    const std::string channel = tx_channel;

    // The device's own flow records first.
    for (const auto& bundle : ctx->browser.bundles_for(key)) {
      for (const auto& name : bundle.channels) {
        if (name != channel) continue;
        ruvo_audio_endpoint e;
        // Sample rate, bits and aux_value stay 0 on this path, while channel_count is set, the
        // reverse of what rx_flow_endpoint fills in.
        std::memset(&e, 0, sizeof e);
        e.ipv4 = bundle.ipv4;
        e.port = bundle.port;
        e.kind = bundle.multicast ? 2 : 1;
        e.channel_count = static_cast<std::uint16_t>(bundle.channels.size());
        *out = e;
        return RUVO_OK;
      }
    }

    // Else a receiver subscribed to that channel knows where its flow comes from.
    for (const auto& dev : ctx->browser.devices()) {
      if (steady::now() >= deadline) break;
      if (dev.ipv4 == 0) continue;
      ruvo_device_handle probe;
      // With the context set, the probe's queries go through the same interface check and client
      // settings as those of an opened handle.
      probe.context = ctx;
      probe.name = dev.name;
      probe.ipv4 = dev.ipv4;
      probe.arc_port = dev.arc_port ? dev.arc_port : ruvo::mdns::default_arc_port;
      std::optional<std::uint16_t> match;
      for_each_page<ruvo::wire::rx_channel_record>(probe, false, resolve_pages, [&](auto& records) {
        for (const auto& r : records) {
          if (r.tx_channel == channel && ruvo::mdns::ascii_lower(r.tx_device) == key) {
            match = r.number;
            // Returning false ends the paging at the first match, so no further pages are
            // requested.
            return false;
          }
        }
        return true;
      }, deadline);
      // The first matching receiver decides: the outcome of its flow query, an error included, is
      // the result of the call.
      if (match) return rx_flow_endpoint(probe, *match, out);
    }
    return RUVO_ERR_NOT_FOUND;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

}  // extern "C"
