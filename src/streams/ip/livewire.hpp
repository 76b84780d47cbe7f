#pragma once
// Livewire (Axia) on the wire: the advertisements devices multicast on their control channel
// ("advd", 239.192.255.3) with the query that asks for them, and the Livewire Routing
// Protocol (LWRP), the line protocol on TCP 93 that tells which stream each destination of a
// device plays. Readers of untrusted bytes: nothing here reads past its input, every walk and
// list is bounded, and nothing throws on any input. No shared state; any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"

namespace aoip::ip::livewire {

inline constexpr ::net::Ipv4 kAdvdGroup{0xEFC0FF03};  // 239.192.255.3
inline constexpr std::uint16_t kAdvdPort = 4001;
// The query goes to both ports of the group: devices listen on one or the other.
inline constexpr std::uint16_t kAdvdQueryPorts[] = {4001, 4000};
// Datagrams are received into one buffer of this size; a longer one arrives cut.
inline constexpr std::size_t kAdvdBufferBytes = 8192;
// A block's field count above this is taken as this, so a hostile count cannot make a walk long.
inline constexpr std::uint16_t kMaxFields = 512;

// The four ASCII characters of a tag as one big-endian number ("ADVT").
constexpr std::uint32_t tag(const char (&t)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[3]));
}

// One field of a block. Items refer into the walked bytes; nothing is copied.
struct CmsgItem {
  std::uint32_t tag = 0;
  std::uint8_t type = 0;
  std::uint64_t number = 0;             // types 1, 7, 8, 9
  std::span<const std::uint8_t> value;  // the other types: the bytes after the count or length
};

// A walk over one block: 4 bytes not read, a 16-bit field count at offset 4 (capped at
// kMaxFields), the fields from offset 6. A malformed field (type 0 or above 10, or a value
// passing the end of the block) ends the walk quietly; an ended walk yields nothing until it
// is restarted. The block must outlive the walk and its items.
class CmsgWalk {
 public:
  explicit CmsgWalk(std::span<const std::uint8_t> block);
  // The next field, or none at the end of the walk.
  std::optional<CmsgItem> next();
  // Restarts the walk and answers the first field with this tag and type.
  std::optional<CmsgItem> find(std::uint32_t tag, std::uint8_t type);
  void restart();

 private:
  std::span<const std::uint8_t> block_;
  std::size_t position_ = 6;
  std::size_t left_ = 0;
};

struct Source {
  std::string name;     // cleaned (clean_str)
  std::string address;  // the stream's multicast address, dotted, or "" without FSID
  std::uint32_t psid = 0;
  std::uint32_t channel = 0;    // below 32768
  std::uint16_t channels = 2;   // 2 or 8
  friend bool operator==(const Source&, const Source&) = default;
};

struct Advert {
  std::string terminal_name;  // cleaned
  std::uint32_t terminal_address = 0;  // never 0
  std::uint32_t advd_version = 0;
  std::uint16_t hardware_id = 0;
  std::uint16_t announced_sources = 0;
  bool sources_advertisement = false;  // ADVT was 1
  std::vector<Source> sources;         // empty unless ADVT was 1; at most kMaxFields
};

// One advd datagram, or none when it is no advertisement (shorter than 22 bytes, header byte
// 2 not 2, no type-7 ADVT of 1 or 2, no terminal block, terminal address 0).
std::optional<Advert> parse_advert(std::span<const std::uint8_t> datagram);

// The bytes up to the first zero byte, printable ASCII only, trailing blanks removed.
std::string clean_str(std::span<const std::uint8_t> bytes);

// "a.b.c.d", the most significant byte first.
std::string ip_str(std::uint32_t address);

// The 28-byte query that asks every device to advertise, with its sequence number.
std::vector<std::uint8_t> advd_query(std::uint32_t sequence);

// ── the routing protocol ──

inline constexpr std::uint16_t kLwrpPort = 93;
// What the query asks: the version, then the destinations.
inline constexpr std::string_view kLwrpRequest = "VER\r\nDST\r\n";

// Bounds of one reply. A reply is read in at most kMaxReads reads of kReadBytes and stops
// once it holds more than kMaxReplyBytes; lines longer than kMaxLineBytes are passed over
// whole; at most kMaxReplyLines lines are looked at and kMaxDests destinations kept, so one
// device cannot fill the stream store.
inline constexpr std::size_t kMaxReads = 64;
inline constexpr std::size_t kReadBytes = 4096;
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::size_t kMaxLineBytes = 2048;
inline constexpr std::size_t kMaxReplyLines = 4096;
inline constexpr std::size_t kMaxDests = 512;

struct Dest {
  std::string name;       // the NAME attribute, "" when absent
  std::string address;    // the routed source as the device wrote it
  std::string multicast;  // the routed stream's group, dotted, or "" when it cannot be worked out
  std::int32_t number = 0;     // at least 1
  std::uint32_t channel = 0;   // below 32768; 0 when it cannot be worked out
  friend bool operator==(const Dest&, const Dest&) = default;
};

// The value of one attribute ("ADDR:", "NAME:") of a reply line: quoted, or the run up to
// the next white space; "" when absent or followed by white space.
std::string lwrp_quoted(std::string_view line, std::string_view key);

// One line (without its line end) as a destination, or none when it is no "DST <n>" line
// with n at least 1.
std::optional<Dest> parse_dst_line(std::string_view line);

// A whole reply (invalid UTF-8 replaced): its destinations in order, within the bounds above,
// or none without "VER " in it.
std::optional<std::vector<Dest>> parse_lwrp_reply(std::string_view reply);

// The time limits of one exchange. The deadline covers it whole, from the connection attempt
// on, however the peer trickles its answer.
struct LwrpTimeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds read{800};  // per read
  std::chrono::milliseconds deadline{5000};
  std::uint16_t port = kLwrpPort;
};

// One exchange with the device at `device` (dotted IPv4): connect, send kLwrpRequest, read
// until the reply holds "VER " and "END\r\n", a read fails or times out, the peer closes, a
// bound or the deadline is reached. None when the address is no IPv4 address, the device
// cannot be reached, the write fails, the reply has no "VER ", or `running` was cleared
// (it is looked at before every read and within net::kStopSlice while waiting).
std::optional<std::vector<Dest>> query_lwrp(std::string_view device, const std::atomic<bool>& running,
                                            const LwrpTimeouts& timeouts = {});

}  // namespace aoip::ip::livewire
