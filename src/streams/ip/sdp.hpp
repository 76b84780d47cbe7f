#pragma once
// A small line reader of session descriptions (SDP, RFC 4566): pure functions that pick single
// values out of a description. A line ends at every CR and every LF; a key matches a line
// that begins with exactly its bytes; the first matching line counts. Numbers are unsigned
// decimal with an optional "+", within their width. Nothing here fails otherwise than by an
// absent result, and nothing reads past its input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aoip::ip::sdp {

// The rest of the first line that begins with `key`, trimmed; absent when no line does.
std::optional<std::string> field(std::string_view description, std::string_view key);
// The IPv4 address of the first "c=" line ("IN IP4 a.b.c.d[/ttl[/count]]").
std::optional<std::string> connection_addr(std::string_view description);
// The port of the first "m=audio " line.
std::optional<std::uint16_t> media_port(std::string_view description);
// What follows the first blank of the first "a=rtpmap:" line, untrimmed.
std::optional<std::string> first_rtpmap_rest(std::string_view description);
// The channel count of the first rtpmap (1 when it names none); absent without an rtpmap.
std::optional<std::uint16_t> audio_channels(std::string_view description);
// (codec, rate) of the first rtpmap; rate 0 when missing or not a number.
std::optional<std::pair<std::string, std::uint32_t>> rtpmap_codec_rate(std::string_view description);
// Whether a line declares a duplication group (RFC 7104 "a=group:DUP").
bool is_redundant(std::string_view description);

// The senders a description allows for the stream to `group` (dotted IPv4), from its source
// filters (RFC 4570 "a=source-filter: incl|excl IN IP4|* <destination>|* <source>..."). The
// filters of the first audio media section stand in for the session-level ones when it has
// any; lines for IPv6 or for another destination do not apply. `include` empty: any sender
// not excluded. Sources are kept as written (dotted addresses or host names).
struct SenderFilter {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  friend bool operator==(const SenderFilter&, const SenderFilter&) = default;
};
SenderFilter source_filter(std::string_view description, std::string_view group);

// Unsigned decimal with an optional leading "+", no more than `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

}  // namespace aoip::ip::sdp
