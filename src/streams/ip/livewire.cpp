/*
 * Turns Livewire bytes into plain structures: advertisement datagrams through CmsgWalk, routing
 * replies line by line, the latter fetched over one TCP exchange. parse_advert walks the
 * datagram's top level, then the terminal block, then each source block with a walk of its own, so
 * a malformed inner block costs only its own fields. parse_lwrp_reply cuts a reply into lines for
 * parse_dst_line, which leaves group and channel to route_of. Walk items are views into the
 * caller's datagram, while the results own their strings.
 */
#include "streams/ip/livewire.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/tcp_client.hpp"

namespace aoip::ip::livewire {

namespace {

// Folds the bytes in from the most significant: 03 E8 gives 3 * 256 + 232 = 1000. Callers pass at
// most 8 bytes, which is what the result holds.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// The width of a numeric type's value, or 0 for the counted and sized types.
std::size_t number_width(std::uint8_t type) {
  switch (type) {
    case 1: return 4;
    case 7: return 1;
    case 8: return 2;
    case 9: return 8;
    default: return 0;
  }
}

// The item width of a counted type (a 16-bit count of items), 1 for the sized types (a
// 16-bit length in bytes).
std::size_t item_width(std::uint8_t type) {
  switch (type) {
    case 4: return 2;
    case 5: return 4;
    case 10: return 8;
    default: return 1;
  }
}

bool is_source_tag(std::uint32_t t) {
  auto digit = [](std::uint32_t c) { return c >= '0' && c <= '9'; };
  return (t >> 24) == 'S' && digit((t >> 16) & 0xFF) && digit((t >> 8) & 0xFF) && digit(t & 0xFF);
}

// Each find restarts the walk, so the fields may come in any order, and one that is absent or has
// another type leaves the default of Source.
Source read_source(std::span<const std::uint8_t> block) {
  CmsgWalk walk(block);
  Source s;
  if (auto psid = walk.find(tag("PSID"), 1)) s.psid = static_cast<std::uint32_t>(psid->number);
  if (auto fsid = walk.find(tag("FSID"), 1)) {
    s.address = ip_str(static_cast<std::uint32_t>(fsid->number));
    s.channel = static_cast<std::uint32_t>(fsid->number & 0x7FFF);
  }
  if (auto fast = walk.find(tag("FAST"), 7)) s.channels = fast->number == 4 ? 8 : 2;
  if (auto name = walk.find(tag("PSNM"), 3)) s.name = clean_str(name->value);
  return s;
}

// A run of Unicode white space at `i`, or 0 (the protocol's tokens are separated by it).
std::size_t space(std::string_view s, std::size_t i) { return text::space_at(s, i); }

std::size_t find_space(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (space(s, i) > 0) return i;
  return std::string_view::npos;
}

// The first white-space-separated token.
std::string_view first_token(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space(s, i);
    if (n == 0) break;
    i += n;
  }
  const std::size_t end = find_space(s, i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// A decimal number as the protocol writes one: an optional "+" (for signed numbers "+" or
// "-"), then digits only, within T.
template <class T>
std::optional<T> decimal(std::string_view s) {
  // from_chars takes a "-" for signed types but no "+", so the plus is removed by hand. After a
  // plus no minus is accepted: "+-5" fails the digit test below.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const std::size_t sign = !plus && std::is_signed_v<T> && s.starts_with('-') ? 1 : 0;
  if (s.size() <= sign || s[sign] < '0' || s[sign] > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The routed stream of a destination's address: its group and Livewire channel.
void route_of(Dest& d) {
  std::string_view host = d.address;
  if (auto scheme = host.rfind("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of(":/"));
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() == 4) {
    const auto c = decimal<std::uint32_t>(parts[2]), dd = decimal<std::uint32_t>(parts[3]);
    if (c && dd) {
      d.multicast = std::string(host);
      d.channel = ((*c & 0x7F) * 256) | (*dd & 0x7FFF);
    }
    return;
  }
  if (host.empty()) return;
  // A bare channel number is turned into its group: 1000 is 3 * 256 + 232, hence 239.192.3.232.
  // Text that is no number leaves the group empty, which dest_stream treats as unrouted.
  if (const auto r = decimal<std::uint32_t>(host)) {
    d.multicast = fmt::format("239.192.{}.{}", (*r >> 8) & 0x7F, *r & 0xFF);
    d.channel = *r & 0x7FFF;
  }
}

}  // namespace

CmsgWalk::CmsgWalk(std::span<const std::uint8_t> block) : block_(block) { restart(); }

void CmsgWalk::restart() {
  position_ = 6;
  left_ = block_.size() >= 6 ? std::min<std::size_t>(big_endian(block_.subspan(4, 2)), kMaxFields) : 0;
}

std::optional<CmsgItem> CmsgWalk::next() {
  if (left_ == 0) return std::nullopt;
  const std::size_t size = block_.size();
  // A field needs at least 5 bytes, 4 of tag and 1 of type; the first comparison keeps the
  // unsigned subtraction from wrapping.
  if (position_ > size || size - position_ < 5) {
    left_ = 0;
    return std::nullopt;
  }
  CmsgItem item;
  item.tag = static_cast<std::uint32_t>(big_endian(block_.subspan(position_, 4)));
  item.type = block_[position_ + 4];
  std::size_t at = position_ + 5;
  if (item.type == 0 || item.type > 10) {
    left_ = 0;
    return std::nullopt;
  }
  std::size_t end;
  if (const std::size_t width = number_width(item.type)) {
    if (size - at < width) {
      left_ = 0;
      return std::nullopt;
    }
    item.number = big_endian(block_.subspan(at, width));
    end = at + width;
  } else {
    if (size - at < 2) {
      left_ = 0;
      return std::nullopt;
    }
    // A 16-bit count times at most 8 cannot overflow: the largest product is 65535 * 8 = 524280. A
    // count of 3 in type 5 spans 12 bytes.
    const std::size_t bytes = big_endian(block_.subspan(at, 2)) * item_width(item.type);
    at += 2;
    if (size - at < bytes) {
      left_ = 0;
      return std::nullopt;
    }
    item.value = block_.subspan(at, bytes);
    end = at + bytes;
  }
  position_ = end;
  --left_;
  return item;
}

std::optional<CmsgItem> CmsgWalk::find(std::uint32_t t, std::uint8_t type) {
  // Starts from the top each time and leaves the walk just behind the field it found; a caller
  // that then wants every field must restart first, as parse_advert does.
  restart();
  while (auto item = next())
    if (item->tag == t && item->type == type) return item;
  return std::nullopt;
}

std::optional<Advert> parse_advert(std::span<const std::uint8_t> d) {
  // 22 bytes are the 16 ahead of the top-level block and the 6 before its first field: the count
  // stands at offset 20, the fields begin at 22.
  if (d.size() < 22 || d[2] != 2) return std::nullopt;
  // The top level has the shape of a block that begins at offset 16.
  CmsgWalk top(d.subspan(16));
  const auto advt = top.find(tag("ADVT"), 7);
  if (!advt || (advt->number != 1 && advt->number != 2)) return std::nullopt;
  const auto term = top.find(tag("TERM"), 6);
  if (!term || term->value.size() < 6) return std::nullopt;

  Advert a;
  CmsgWalk t(term->value);
  if (auto v = t.find(tag("INIP"), 1)) a.terminal_address = static_cast<std::uint32_t>(v->number);
  if (auto v = t.find(tag("HWID"), 8)) a.hardware_id = static_cast<std::uint16_t>(v->number);
  if (auto v = t.find(tag("ADVV"), 1)) a.advd_version = static_cast<std::uint32_t>(v->number);
  if (auto v = t.find(tag("NUMS"), 8)) a.announced_sources = static_cast<std::uint16_t>(v->number);
  if (auto v = t.find(tag("ATRN"), 3)) a.terminal_name = clean_str(v->value);
  if (a.terminal_address == 0) return std::nullopt;

  a.sources_advertisement = advt->number == 1;
  if (a.sources_advertisement) {
    // The finds above left the walk behind TERM, so without this the sources before it would be
    // missed.
    top.restart();
    while (auto field = top.next())
      if (field->type == 6 && is_source_tag(field->tag) && field->value.size() >= 6)
        a.sources.push_back(read_source(field->value));
  }
  return a;
}

std::string clean_str(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    if (b >= 0x20 && b <= 0x7E) out.push_back(static_cast<char>(b));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ip_str(std::uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF); }

std::vector<std::uint8_t> advd_query(std::uint32_t sequence) {
  std::vector<std::uint8_t> q = {0x03, 0x00, 0x02, 0x07,
                                 static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
                                 static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  q.insert(q.end(), 8, 0);
  // The explicit length of 12 is needed because the text holds a zero byte, at which the string
  // would otherwise end. Its layout is the one CmsgWalk reads: four bytes, a count of 1, then ADVD
  // as type 7 with value 1. The literal is split so that "AD" is not taken into the hex escape
  // before it.
  for (char c : std::string_view("READ\x00\x01" "ADVD\x07\x01", 12)) q.push_back(static_cast<std::uint8_t>(c));
  return q;
}

std::string lwrp_quoted(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = line.substr(at + key.size());
  if (rest.empty() || space(rest, 0) > 0) return {};
  // A quoted value may hold blanks: NAME:"Studio 1" gives Studio 1. Without a closing quote it is
  // read as an unquoted run, opening quote included.
  if (rest.front() == '"') {
    if (const std::size_t close = rest.find('"', 1); close != std::string_view::npos)
      return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, find_space(rest, 0)));
}

std::optional<Dest> parse_dst_line(std::string_view line) {
  if (!line.starts_with("DST ")) return std::nullopt;
  const std::string_view rest = line.substr(4);
  const auto number = decimal<std::int32_t>(first_token(rest));
  if (!number || *number < 1) return std::nullopt;
  Dest d;
  d.number = *number;
  // With no ADDR: the rest of the line is the address, so "DST 5 1000" gives number 5, channel
  // 1000 and group 239.192.3.232.
  if (line.find("ADDR:") != std::string_view::npos) {
    d.address = lwrp_quoted(line, "ADDR:");
    d.name = lwrp_quoted(line, "NAME:");
  } else if (const std::size_t gap = find_space(rest, 0); gap != std::string_view::npos) {
    d.address = std::string(text::trim(rest.substr(gap + space(rest, gap))));
  }
  route_of(d);
  return d;
}

std::optional<std::vector<Dest>> parse_lwrp_reply(std::string_view reply) {
  // The lines below are views into this copy, so it must live through the loop; each Dest owns its
  // strings.
  const std::string text = text::utf8_lossy(reply);
  if (text.find("VER ") == std::string::npos) return std::nullopt;
  std::vector<Dest> out;
  std::size_t lines = 0;
  for (std::size_t from = 0; from < text.size() && lines < kMaxReplyLines && out.size() < kMaxDests;) {
    const std::size_t lf = text.find('\n', from);
    std::string_view line(text.data() + from, (lf == std::string::npos ? text.size() : lf) - from);
    from = lf == std::string::npos ? text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    ++lines;
    if (line.size() > kMaxLineBytes) continue;
    if (auto d = parse_dst_line(line)) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<std::vector<Dest>> query_lwrp(std::string_view device, const std::atomic<bool>& running,
                                            const LwrpTimeouts& timeouts) {
  const auto address = ::net::parse_ipv4(device);
  if (!address) return std::nullopt;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + timeouts.deadline;
  auto connected = ::net::connect_tcp({*address, timeouts.port}, std::min(deadline, began + timeouts.connect), running);
  if (!connected) return std::nullopt;
  const int fd = connected->get();
  const auto request = std::span(reinterpret_cast<const std::uint8_t*>(kLwrpRequest.data()), kLwrpRequest.size());
  if (!::net::send_all(fd, request, deadline, running)) return std::nullopt;

  std::string reply;
  std::vector<std::uint8_t> chunk(kReadBytes);
  // The size is checked before each read, so the text can exceed the bound by up to one chunk:
  // 65536 + 4096 = 69632 bytes at most.
  for (std::size_t reads = 0; reads < kMaxReads && reply.size() <= kMaxReplyBytes; ++reads) {
    if (!running.load()) return std::nullopt;
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + timeouts.read);
    const auto n = ::net::receive_some(fd, chunk, until, running);
    if (!n && n.error() == std::errc::operation_canceled) return std::nullopt;
    // A timeout, an error or a close ends only the reading: what has arrived is still parsed, so a
    // reply without its "END" can yield destinations.
    if (!n || *n == 0) break;
    reply.append(reinterpret_cast<const char*>(chunk.data()), *n);
    // Both marks are ASCII, which replacing invalid UTF-8 never makes or breaks: the raw
    // bytes answer as the replaced text would.
    if (reply.find("VER ") != std::string::npos && reply.find("END\r\n") != std::string::npos) break;
  }
  return parse_lwrp_reply(reply);
}

}  // namespace aoip::ip::livewire
