/*
 * Turns SAP datagrams heard on one interface into AES67 stream records and keeps the shared store
 * in step with them. The loop opens its multicast listener, then repeats one round: wait, receive,
 * parse, change the store, age it, and push the list if the pacer allows. Parsing keeps no state,
 * so an announcement and its later deletion meet only through the id derived from each datagram.
 * Store changes merely tell the pacer that a list is owed; the push comes at the end of a round.
 */
#include "streams/ip/sap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "streams/ip/events.hpp"
#include "streams/ip/list_pacer.hpp"
#include "streams/ip/listener.hpp"
#include "streams/ip/sdp.hpp"
#include "streams/net.hpp"

namespace aoip::ip::discovery {

namespace {

constexpr auto kAgingPeriod = std::chrono::seconds(2);
constexpr std::string_view kNone = "\u2014";

std::string stream_key(std::uint16_t hash, const std::string& sender, const std::optional<std::string>& group,
                       std::optional<std::uint16_t> port, const std::optional<std::string>& session) {
  if (hash != 0) return fmt::format("{}:{:04x}", sender, hash);
  if (group) return fmt::format("{}:{}", *group, port.value_or(0));
  return fmt::format("{}/{}", sender, session.value_or(""));
}

}  // namespace

std::optional<SapMessage> read_sap(std::span<const std::uint8_t> d, ::net::Ipv4 sender_address, std::string_view nic,
                                   std::uint64_t last_seen_ms) {
  if (d.size() < 8) return std::nullopt;
  // The second byte counts authentication data in 32-bit words: a value of 2 puts the payload at 8
  // + 4 * 2 = 16.
  const std::size_t offset = 8 + 4 * static_cast<std::size_t>(d[1]);
  // The first test keeps the subtraction from wrapping; the second asks for room for the three
  // bytes of "v=0".
  if (offset >= d.size() || d.size() - offset < 3) return std::nullopt;
  // The datagram's size stands for "not found"; a real match begins at least three bytes earlier.
  std::size_t start = d.size();
  // Searching, rather than reading at the offset, skips a payload type such as "application/sdp"
  // that may precede the description.
  for (std::size_t i = offset; i + 3 <= d.size(); ++i)
    if (d[i] == 'v' && d[i + 1] == '=' && d[i + 2] == '0') {
      start = i;
      break;
    }
  if (start == d.size()) return std::nullopt;

  SapMessage m;
  m.deletion = (d[0] & 0x04) != 0;
  // The hash is in network byte order: bytes 0x12 0x34 give 0x1234.
  const std::uint16_t hash = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  const std::string sender = ::net::to_string(sender_address);
  // Capping comes after the UTF-8 replacement, which can lengthen the text and which gives the cap
  // whole characters to cut between.
  std::string description = model::cap_sdp(
      text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()) + start, d.size() - start)));

  // Everything is read from the capped text, and before the description is moved into the record
  // below.
  const auto session = sdp::field(description, "s=");
  const auto group = sdp::connection_addr(description);
  const auto channels = sdp::audio_channels(description);
  const auto codec_rate = sdp::rtpmap_codec_rate(description);
  const auto port = sdp::media_port(description);
  const bool redundant = sdp::is_redundant(description);

  model::StreamInfo& s = m.info;
  const std::string key = stream_key(hash, sender, group, port, session);
  s.id = "aes67:" + key;
  s.protocol = model::Protocol::aes67;
  s.name = session && !session->empty() ? *session : "AES67 " + key;
  s.source = sender;
  s.destination = group.value_or("");
  s.port = port.value_or(0);
  s.nic = std::string(nic);
  s.channels = channels.value_or(0);
  s.sample_rate = codec_rate ? codec_rate->second : 0;
  s.codec = codec_rate && !codec_rate->first.empty() ? codec_rate->first + " (AES67)" : "AES67 / SDP";
  s.last_seen_ms = last_seen_ms;
  s.detail = {{"Session", session && !session->empty() ? *session : std::string(kNone)},
              {"Multicast", group.value_or(std::string(kNone))},
              {"Source", sender},
              {"Discovery", "SAP / SDP"}};
  s.redundant = redundant;
  // Moved, not copied: the record is the one place the description lives.
  s.sdp = std::move(description);
  return m;
}

void sap_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
              std::shared_ptr<std::atomic<bool>> running, app::EventSink* events) {
  auto log = logging::get("aoip");
  try {
    auto listener = open_discovery_listener(kSapPort, kSapGroup, iface, *running, [&](const std::error_code& e) {
      log->warn("SAP listener setup failed on {} ({}): {}; retry in 3s", nic, ::net::to_string(iface), e.message());
    });
    if (!listener) return;
    log->info("SAP discovery on {}:{} via {} ({})", ::net::to_string(kSapGroup), kSapPort, nic, ::net::to_string(iface));

    ListPacer pacer;
    // The one receive buffer, reused for every datagram.
    std::array<std::uint8_t, kSapBufferBytes> buffer;
    auto aging_began = store->now();
    while (running->load()) {
      // Wait for a datagram (the socket's 0.5 s time-out), or only until a list is due.
      int flags = 0;
      // While a list is owed, poll limits the wait in place of the socket's own time-out. The
      // receive after it must not block, since a readable socket may still have nothing to
      // deliver. A time-out or a poll error skips the receive for this round.
      if (auto wait = pacer.wait(std::chrono::steady_clock::now())) {
        pollfd p{listener->get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait->count())) <= 0) flags = -1;
        else flags = MSG_DONTWAIT;
      }
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = flags < 0 ? -1
                                  : ::recvfrom(listener->get(), buffer.data(), buffer.size(), flags,
                                               reinterpret_cast<sockaddr*>(&from), &from_len);
      // A time-out, an error, a skipped receive and an empty datagram all end up past this block,
      // so ageing and pushing still take their turn.
      if (n > 0) {
        const ::net::Ipv4 sender{ntohl(from.sin_addr.s_addr)};
        auto message = read_sap(std::span(buffer.data(), static_cast<std::size_t>(n)), sender, nic,
                                model::wall_clock_ms());
        if (message) {
          const bool changed = message->deletion ? store->remove(message->info.id) : store->upsert(std::move(message->info));
          if (changed) pacer.changed();
        }
      }
      const auto now = store->now();
      // Checked in every round, busy or idle, so steady traffic cannot put ageing off. It covers
      // the whole store, not just this interface's entries.
      if (now - aging_began >= kAgingPeriod) {
        if (store->age_out()) pacer.changed();
        aging_began = now;
      }
      if (const auto t = std::chrono::steady_clock::now(); pacer.due(t)) {
        push_streams(events, store->all());
        pacer.sent(t);
      }
    }
  } catch (const std::exception& e) {
    log->warn("SAP thread on {} ended: {}", nic, e.what());
  }
}

}  // namespace aoip::ip::discovery
