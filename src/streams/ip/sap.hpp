#pragma once
// SAP discovery (RFC 2974 announcements carrying SDP): the body of the per-interface "ip-sap"
// thread and the reading of one datagram into a stream record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/main_loop.hpp"
#include "net/address.hpp"
#include "streams/ip/store.hpp"
#include "streams/model.hpp"

namespace aoip::ip::discovery {

inline constexpr ::net::Ipv4 kSapGroup{0xEFFFFFFF};  // 239.255.255.255
inline constexpr std::uint16_t kSapPort = 9875;
// Datagrams are received into one buffer of this size; a longer one arrives cut.
inline constexpr std::size_t kSapBufferBytes = 8192;

struct SapMessage {
  bool deletion = false;  // the message-type bit (0x04)
  model::StreamInfo info;
};

// One datagram from `sender`, heard on interface `nic`, as a record of protocol aes67 (the
// description from its "v=0" to the end, ill-formed UTF-8 replaced, capped). None for a
// datagram shorter than the header, one whose authentication data runs past its end, or one
// without "v=0". `last_seen_ms` goes into the record as it is.
std::optional<SapMessage> read_sap(std::span<const std::uint8_t> datagram, ::net::Ipv4 sender, std::string_view nic,
                                   std::uint64_t last_seen_ms);

// The "ip-sap" thread: listens on 239.255.255.255:9875 on the interface, keeps the store up to
// date from announcements and deletions, ages it every 2 s, and pushes the list when it
// changed, at most every kListEvery (a burst of announcements costs one list per period). Returns (closing its socket) within 0.5 s of `running` being cleared, or after the
// 3 s pause between failed set-ups. Never throws.
void sap_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
              std::shared_ptr<std::atomic<bool>> running, app::EventSink* events);

}  // namespace aoip::ip::discovery
