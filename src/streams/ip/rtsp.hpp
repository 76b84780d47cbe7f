#pragma once
// RAVENNA session descriptions over RTSP (RFC 2326): a minimal client that sends one DESCRIBE
// and answers the session's SDP text, and the reader of its response. A RAVENNA device's
// mDNS announcement carries no stream details; its SDP is served here.
//
// The client keeps no state between calls and touches nothing shared: each call opens its own
// connections and closes them before it returns, so any number may run on separate threads.
// It blocks: at most two attempts, each within kAttemptDeadline.
//
// Who may be asked: the host comes from an unauthenticated multicast announcement, so the
// client connects only to an IPv4 address (no name lookup) inside the subnet it is given,
// which is the subnet of the interface the announcement arrived on. Anything else is refused
// before a socket is opened.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.hpp"
#include "net/socket.hpp"

namespace aoip::ip::rtsp {

// A content length above this counts as none; reading also ends once the buffer holds more.
inline constexpr std::size_t kMaxResponseBytes = 262144;
// One receive takes at most this much.
inline constexpr std::size_t kReadChunk = 4096;

struct Timeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds io{2500};  // each write and each read
  // The whole of one attempt, from the connect to the last read: a peer that trickles a byte
  // now and then cannot hold a worker for long.
  std::chrono::milliseconds attempt{5000};
};

using ::net::Subnet;

// The session name for a URL path: RFC 3986's unreserved bytes as they are, every other
// byte as "%" and two upper-case hex digits.
std::string encode_path(std::string_view name);
// The URLs tried in order: "rtsp://host:port/by-name/{name}", then "rtsp://host:port/{name}".
std::array<std::string, 2> describe_urls(std::string_view host, std::uint16_t port, std::string_view session);
// The request sent for one URL.
std::string describe_request(std::string_view url);

// Reads one DESCRIBE response as it arrives. feed() takes each received chunk and answers
// whether to read on: done once the header's content length is complete or the buffer holds
// more than kMaxResponseBytes, failed at a status other than 200. finish() answers the
// description or the error once reading has ended for whatever reason (also end of stream or
// a time-out: a truncated response is still searched for a description).
class ResponseReader {
 public:
  enum class Next { read_on, done, failed };
  Next feed(std::string_view bytes);
  std::expected<std::string, std::string> finish() const;
  std::size_t size() const { return buffer_.size(); }

 private:
  // The status line and the content length; false (error_ set) for a status other than 200.
  bool read_header(std::string_view header);

  std::string buffer_;
  std::optional<std::size_t> body_start_;
  std::optional<std::size_t> content_length_;
  std::optional<std::string> error_;
};

// The description in one whole response (header and body as they arrived): the reader fed
// once. Answers as describe's attempts do.
std::expected<std::string, std::string> read_response(std::string_view bytes);

// One DESCRIBE of `session` at host:port, trying both URLs of describe_urls. `host` must be a
// dotted IPv4 address inside `allowed`. Answers the description (from its "v=0", trailing
// white space removed) or the error text of the last attempt.
std::expected<std::string, std::string> describe(std::string_view host, std::uint16_t port, std::string_view session,
                                                 const Subnet& allowed, const Timeouts& timeouts = {});

}  // namespace aoip::ip::rtsp
