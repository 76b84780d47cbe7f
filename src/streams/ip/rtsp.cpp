/*
 * Fetches a session's SDP text from a device over RTSP. describe() checks the address, then tries
 * two URLs in turn through attempt(), which connects, sends one DESCRIBE and feeds the received
 * bytes to a ResponseReader. The reader finds the header's end, checks the status line, notes the
 * body length and tells when to stop reading; finish() then cuts the SDP out of what was
 * collected. Failures come back as text in the unexpected value.
 */
#include "streams/ip/rtsp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/tcp_client.hpp"
#include "streams/ip/sdp.hpp"

namespace aoip::ip::rtsp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kContentLength = "content-length:";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool ascii_ci_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A time-out ends a read without error; any other failure answers the system's text.
bool timed_out(const std::error_code& e) { return e == std::errc::timed_out; }

std::expected<std::string, std::string> attempt(::net::Endpoint to, std::string_view url, const Timeouts& t) {
  // The stop flag of the client's calls: one DESCRIBE runs to its deadline.
  static const std::atomic<bool> kRunning{true};
  const auto deadline = Clock::now() + t.attempt;
  // The clock is read at each call, so every step gets its full cap but never passes the attempt's
  // deadline: a 3 s cap with 1 s left gives 1 s.
  auto within = [&deadline](std::chrono::milliseconds cap) { return std::min(deadline, Clock::now() + cap); };
  auto fd = ::net::connect_tcp(to, within(t.connect), kRunning);
  if (!fd) return std::unexpected(fd.error().message());
  const std::string request = describe_request(url);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto sent = ::net::send_all(fd->get(), bytes, within(t.io), kRunning); !sent)
    return std::unexpected(sent.error().message());

  ResponseReader reader;
  std::array<std::uint8_t, kReadChunk> chunk;
  for (;;) {
    // A read that waits past its time (or past the attempt's) ends reading without error.
    auto n = ::net::receive_some(fd->get(), chunk, within(t.io), kRunning);
    if (!n && timed_out(n.error())) break;
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    const auto next = reader.feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
    // Both done and failed end the loop; finish() tells them apart by the error the reader stored.
    if (next != ResponseReader::Next::read_on) break;
  }
  return reader.finish();
}

}  // namespace

std::string encode_path(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. A space
    // becomes "%20" and "/" becomes "%2F", so the name stays one path segment.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::array<std::string, 2> describe_urls(std::string_view host, std::uint16_t port, std::string_view session) {
  const std::string name = encode_path(session);
  return {fmt::format("rtsp://{}:{}/by-name/{}", host, port, name), fmt::format("rtsp://{}:{}/{}", host, port, name)};
}

// CSeq can stay 1 because each connection carries a single request.
std::string describe_request(std::string_view url) {
  return fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: DoRI-Rivevuzez\r\n\r\n",
                     url);
}

ResponseReader::Next ResponseReader::feed(std::string_view bytes) {
  if (error_) return Next::failed;
  const std::size_t before = buffer_.size();
  buffer_.append(bytes);
  if (!body_start_ && buffer_.size() >= kHeaderEnd.size()) {
    // Only the new bytes and the three before them can complete the header's end.
    const std::size_t from = before >= kHeaderEnd.size() - 1 ? before - (kHeaderEnd.size() - 1) : 0;
    // With 100 bytes held before, the search starts at 97, which still finds an end split as
    // "\r\n\r" and "\n".
    const std::size_t p = buffer_.find(kHeaderEnd, from);
    if (p != std::string::npos) {
      body_start_ = p + kHeaderEnd.size();
      const std::string header = text::utf8_lossy(std::string_view(buffer_).substr(0, p));
      if (!read_header(header)) return Next::failed;
    }
  }
  // A body starting at 120 with a length of 300 is complete at 420 bytes. Without a known length,
  // reading goes on until the peer closes, a read times out or the size limit is passed.
  if (body_start_ && content_length_ && buffer_.size() >= *body_start_ + *content_length_) return Next::done;
  // The limit counts header and body together; passing it is no error, and finish() works with
  // what has arrived.
  if (buffer_.size() > kMaxResponseBytes) return Next::done;
  return Next::read_on;
}

bool ResponseReader::read_header(std::string_view header) {
  bool first = true, length_decided = false;
  // Testing `first` lets an empty header through once, so that it fails the status check instead
  // of passing unchecked.
  for (std::string_view rest = header; first || !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line.find(" 200") == std::string_view::npos) {
        error_ = fmt::format("RTSP {}", text::trim(line));
        return false;
      }
    }
    const std::string_view trimmed = text::trim(line);
    if (length_decided || trimmed.size() < kContentLength.size() ||
        !ascii_ci_equal(trimmed.substr(0, kContentLength.size()), kContentLength))
      continue;
    // The first value that is a number decides; one above the limit (however many digits it
    // has) means that none is known.
    const std::string_view value = text::trim(trimmed.substr(kContentLength.size()));
    const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    // A value such as "abc" or "-5" is skipped, and a later Content-Length line may still decide.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    length_decided = true;
    if (auto v = sdp::read_unsigned(value, kMaxResponseBytes)) content_length_ = static_cast<std::size_t>(*v);
  }
  return true;
}

// When no header end was seen, the search covers the whole buffer. A body cut short by a close or
// time-out is still returned if it holds "v=0".
std::expected<std::string, std::string> ResponseReader::finish() const {
  if (error_) return std::unexpected(*error_);
  const std::string body = text::utf8_lossy(std::string_view(buffer_).substr(body_start_.value_or(0)));
  const std::size_t v = body.find("v=0");
  if (v == std::string::npos) return std::unexpected("no SDP in RTSP response");
  return std::string(text::trim(std::string_view(body).substr(v)));
}

// The result of feed() can be ignored, since finish() reports a stored error.
std::expected<std::string, std::string> read_response(std::string_view bytes) {
  ResponseReader reader;
  reader.feed(bytes);
  return reader.finish();
}

std::expected<std::string, std::string> describe(std::string_view host, std::uint16_t port, std::string_view session,
                                                 const Subnet& allowed, const Timeouts& timeouts) {
  // Both checks come before any connection, so a refused host is never contacted.
  const auto address = ::net::parse_ipv4(host);
  if (!address) return std::unexpected(fmt::format("refused: {} is not an IPv4 address", host));
  if (!::net::on_subnet(allowed, *address))
    return std::unexpected(
        fmt::format("refused: {} is outside the interface's subnet {}", host, ::net::to_string(allowed)));
  const ::net::Endpoint to{*address, port};

  std::expected<std::string, std::string> result = std::unexpected(std::string("unresolved address"));
  for (const auto& url : describe_urls(host, port, session)) {
    // Any failure, not just a bad status, leads to the second URL, on a new connection with a new
    // deadline: with 5 s per attempt, both may take 10 s. If both fail, the caller gets the second
    // one's error.
    result = attempt(to, url, timeouts);
    if (result) break;
  }
  return result;
}

}  // namespace aoip::ip::rtsp
