/*
 * Picks single values out of a session description by walking its lines, without building a parsed
 * tree. Most readers find the first line with a given prefix, then cut it at blanks or slashes and
 * convert the piece they need. The source filter and the redundancy test walk the lines
 * themselves, the former because it must know which media section a line belongs to. Helpers hand
 * around views into the caller's text, while the public functions return copies or numbers that
 * outlive it.
 */
#include "streams/ip/sdp.hpp"

#include <vector>

#include "base/text.hpp"
#include "net/address.hpp"

namespace aoip::ip::sdp {

namespace {

// Calls `line` for every line until it answers true; answers whether one did.
template <class F>
bool each_line(std::string_view d, F&& line) {
  // CR and LF each end a line, so "a\r\nb" yields "a", "" and "b"; the empty piece matches no key.
  // The loop also admits a start equal to the size, which gives one last empty piece after a
  // closing line break.
  std::size_t start = 0;
  while (start <= d.size()) {
    const std::size_t end = d.find_first_of("\r\n", start);
    const std::string_view piece = d.substr(start, end == std::string_view::npos ? d.size() - start : end - start);
    if (line(piece)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string_view> first_line(std::string_view d, std::string_view key) {
  std::optional<std::string_view> found;
  each_line(d, [&](std::string_view l) {
    if (!l.starts_with(key)) return false;
    found = l;
    return true;
  });
  return found;
}

// Returns at least one piece, even for empty input, so callers may use the first without a check.
// Empty pieces are kept: "L24//2" gives "L24", "" and "2", so positions stay meaningful.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Tokens separated by Unicode white space.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // space_at gives the byte length of the white space at a position, or 0 if there is none, so
  // wide blanks are skipped whole. White space at the end leaves an empty token, which is not
  // stored.
  while (i < s.size()) {
    std::size_t w;
    while (i < s.size() && (w = text::space_at(s, i)) > 0) i += w;
    const std::size_t begin = i;
    while (i < s.size() && text::space_at(s, i) == 0) ++i;
    if (i > begin) out.push_back(s.substr(begin, i - begin));
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> read_unsigned(std::string_view t, std::uint64_t max) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the value never exceeds the limit or wraps. With a limit of
    // 65535 and 6553 read so far, a 5 passes because 65530 / 10 is 6553, while a 6 fails because
    // 65529 / 10 is 6552. The limit must be at least 9, or the subtraction could wrap.
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::string> field(std::string_view d, std::string_view key) {
  auto line = first_line(d, key);
  if (!line) return std::nullopt;
  return std::string(text::trim(line->substr(key.size())));
}

std::optional<std::string> connection_addr(std::string_view d) {
  auto v = field(d, "c=");
  if (!v) return std::nullopt;
  std::string_view rest(*v);
  // Only the first "c=" line is looked at: if it is an IPv6 one, the result is absent even when an
  // IPv4 line follows.
  if (!rest.starts_with("IN IP4 ")) return std::nullopt;
  rest.remove_prefix(7);
  const auto address = ::net::parse_ipv4(text::trim(rest.substr(0, rest.find('/'))));
  if (!address) return std::nullopt;
  return ::net::to_string(*address);
}

std::optional<std::uint16_t> media_port(std::string_view d) {
  auto line = first_line(d, "m=audio ");
  if (!line) return std::nullopt;
  // The key is still part of the line, so "m=audio 5004 RTP/AVP 97" has its port in the second
  // token. A port with a count, such as "5004/2", is not a number here and gives no result.
  auto parts = tokens(*line);
  if (parts.size() < 2) return std::nullopt;
  auto port = read_unsigned(parts[1], 0xFFFF);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::string> first_rtpmap_rest(std::string_view d) {
  auto line = first_line(d, "a=rtpmap:");
  if (!line) return std::nullopt;
  // The blank separates the payload type from the format: "a=rtpmap:97 L24/48000/2" leaves
  // "L24/48000/2".
  const std::size_t blank = line->find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return std::string(line->substr(blank + 1));
}

std::optional<std::uint16_t> audio_channels(std::string_view d) {
  // This separate look tells a missing rtpmap (absent) from one that has no blank (one channel).
  if (!first_line(d, "a=rtpmap:")) return std::nullopt;
  auto rest = first_rtpmap_rest(d);
  if (!rest) return 1;
  auto parts = split(*rest, '/');
  if (parts.size() < 3) return 1;
  auto n = read_unsigned(text::trim(parts[2]), 0xFFFF);
  return n ? static_cast<std::uint16_t>(*n) : 1;
}

std::optional<std::pair<std::string, std::uint32_t>> rtpmap_codec_rate(std::string_view d) {
  auto rest = first_rtpmap_rest(d);
  if (!rest) return std::nullopt;
  auto parts = split(*rest, '/');
  std::string codec(text::trim(parts[0]));
  std::uint32_t rate = 0;
  if (parts.size() >= 2)
    if (auto r = read_unsigned(text::trim(parts[1]), 0xFFFFFFFFu)) rate = static_cast<std::uint32_t>(*r);
  return std::pair{std::move(codec), rate};
}

SenderFilter source_filter(std::string_view d, std::string_view group) {
  constexpr std::string_view kKey = "a=source-filter:";
  // Both levels are collected in one pass and the choice is made at the end. The callback answers
  // false throughout, so that no line is left out.
  SenderFilter session, media;
  enum class Section { session, audio, other } section = Section::session;
  bool seen_audio = false;
  each_line(d, [&](std::string_view l) {
    if (l.starts_with("m=")) {
      // Only the first audio section counts, as for the port.
      section = !seen_audio && l.starts_with("m=audio ") ? Section::audio : Section::other;
      seen_audio |= section == Section::audio;
      return false;
    }
    if (section == Section::other || !l.starts_with(kKey)) return false;
    const auto parts = tokens(l.substr(kKey.size()));
    // mode, network type, address type, destination, at least one source
    if (parts.size() < 5 || parts[1] != "IN" || (parts[2] != "IP4" && parts[2] != "*")) return false;
    const bool include = parts[0] == "incl";
    if (!include && parts[0] != "excl") return false;
    // A TTL suffix on the destination is cut off before the comparison, since the group comes
    // without one.
    const std::string_view destination = parts[3].substr(0, parts[3].find('/'));
    if (destination != "*" && destination != group) return false;
    auto& into = section == Section::audio ? media : session;
    auto& list = include ? into.include : into.exclude;
    for (std::size_t i = 4; i < parts.size(); ++i) list.emplace_back(parts[i]);
    return false;
  });
  // The audio section replaces the session filters as a whole: a single "excl" there also puts the
  // session's "incl" list out of force.
  return media.include.empty() && media.exclude.empty() ? session : media;
}

bool is_redundant(std::string_view d) {
  return each_line(d, [](std::string_view l) {
    l = text::trim(l);
    // The blank after DUP in the second form keeps out longer words such as "DUPLEX".
    return l == "a=group:DUP" || l.starts_with("a=group:DUP ") || l.starts_with("a=group: DUP");
  });
}

}  // namespace aoip::ip::sdp
