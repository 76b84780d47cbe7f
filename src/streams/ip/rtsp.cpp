#include "streams/ip/rtsp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "streams/ip/sdp.hpp"

namespace aoip::ip::rtsp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kContentLength = "content-length:";

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool ascii_ci_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Milliseconds left until `deadline`, at most `cap`; 0 once it has passed.
int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits for `events` on fd; 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

// A TCP connection to `to` within the time, or the error's text.
std::expected<base::UniqueFd, std::string> connect_within(const sockaddr_in& to, int ms) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(system_text(errno));
    const int ready = wait_for(fd.get(), POLLOUT, ms);
    if (ready < 0) return std::unexpected(system_text(errno));
    if (ready == 0) return std::unexpected(system_text(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(system_text(err));
  }
  return fd;
}

// Sends all of `bytes` within the time; the error's text otherwise.
std::expected<void, std::string> send_all(int fd, std::string_view bytes, std::chrono::milliseconds io,
                                          Clock::time_point deadline) {
  while (!bytes.empty()) {
    const int ready = wait_for(fd, POLLOUT, remaining_ms(deadline, io));
    if (ready < 0) return std::unexpected(system_text(errno));
    if (ready == 0) return std::unexpected(system_text(ETIMEDOUT));
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(system_text(errno));
    }
    if (n == 0) return std::unexpected("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> attempt(const sockaddr_in& to, std::string_view url, const Timeouts& t) {
  const auto deadline = Clock::now() + t.attempt;
  auto fd = connect_within(to, remaining_ms(deadline, t.connect));
  if (!fd) return std::unexpected(fd.error());
  if (auto sent = send_all(fd->get(), describe_request(url), t.io, deadline); !sent) return std::unexpected(sent.error());

  ResponseReader reader;
  char chunk[kReadChunk];
  for (;;) {
    // A read that waits past its time (or past the attempt's) ends reading without error.
    const int ready = wait_for(fd->get(), POLLIN, remaining_ms(deadline, t.io));
    if (ready < 0) return std::unexpected(system_text(errno));
    if (ready == 0) break;
    const ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(system_text(errno));
    }
    if (n == 0) break;
    const auto next = reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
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
    const std::size_t p = buffer_.find(kHeaderEnd, from);
    if (p != std::string::npos) {
      body_start_ = p + kHeaderEnd.size();
      const std::string header = text::utf8_lossy(std::string_view(buffer_).substr(0, p));
      if (!read_header(header)) return Next::failed;
    }
  }
  if (body_start_ && content_length_ && buffer_.size() >= *body_start_ + *content_length_) return Next::done;
  if (buffer_.size() > kMaxResponseBytes) return Next::done;
  return Next::read_on;
}

bool ResponseReader::read_header(std::string_view header) {
  bool first = true, length_decided = false;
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
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    length_decided = true;
    if (auto v = sdp::read_unsigned(value, kMaxResponseBytes)) content_length_ = static_cast<std::size_t>(*v);
  }
  return true;
}

std::expected<std::string, std::string> ResponseReader::finish() const {
  if (error_) return std::unexpected(*error_);
  const std::string body = text::utf8_lossy(std::string_view(buffer_).substr(body_start_.value_or(0)));
  const std::size_t v = body.find("v=0");
  if (v == std::string::npos) return std::unexpected("no SDP in RTSP response");
  return std::string(text::trim(std::string_view(body).substr(v)));
}

std::expected<std::string, std::string> read_response(std::string_view bytes) {
  ResponseReader reader;
  reader.feed(bytes);
  return reader.finish();
}

std::expected<std::string, std::string> describe(std::string_view host, std::uint16_t port, std::string_view session,
                                                 const Subnet& allowed, const Timeouts& timeouts) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), &to.sin_addr) != 1)
    return std::unexpected(fmt::format("refused: {} is not an IPv4 address", host));
  const ::net::Ipv4 address{ntohl(to.sin_addr.s_addr)};
  if (!::net::on_subnet(allowed, address))
    return std::unexpected(
        fmt::format("refused: {} is outside the interface's subnet {}", host, ::net::to_string(allowed)));

  std::expected<std::string, std::string> result = std::unexpected(std::string("unresolved address"));
  for (const auto& url : describe_urls(host, port, session)) {
    result = attempt(to, url, timeouts);
    if (result) break;
  }
  return result;
}

}  // namespace aoip::ip::rtsp
