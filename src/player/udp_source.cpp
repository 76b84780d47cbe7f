#include "player/udp_source.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "media/playlist.hpp"
#include "base/thread_name.hpp"

namespace udp_source {
namespace {

// ── text ──

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// ── grammar ──

struct HostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

std::expected<std::uint16_t, UdpUrlError> parse_port(std::string_view text) {
  const UdpUrlError bad{UdpUrlError::Kind::bad_port, {}};
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::unexpected(bad);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(bad);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::unexpected(bad);
  return static_cast<std::uint16_t>(value);
}

std::expected<HostPort, UdpUrlError> split_host_port(std::string_view part) {
  const UdpUrlError ipv6{UdpUrlError::Kind::ipv6, {}};
  if (!part.empty() && part.front() == '[') return std::unexpected(ipv6);
  auto colon = part.find(':');
  if (colon == std::string_view::npos) return HostPort{part, std::nullopt};
  if (part.find(':', colon + 1) != std::string_view::npos) return std::unexpected(ipv6);
  HostPort hp{part.substr(0, colon), std::nullopt};
  auto port_text = part.substr(colon + 1);
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    hp.port = *port;
  }
  return hp;
}

std::expected<Ipv4, UdpUrlError> resolve_host(std::string_view host, std::uint16_t port, const Resolver& resolve) {
  std::string h(host);
  in_addr a{};
  if (h.find('\0') == std::string::npos && ::inet_pton(AF_INET, h.c_str(), &a) == 1) return Ipv4{ntohl(a.s_addr)};
  auto found = resolve ? resolve(h, port) : std::vector<Ipv4>{};
  if (found.empty()) return std::unexpected(UdpUrlError{UdpUrlError::Kind::unresolved, h});
  return found.front();
}

bool is_multicast(Ipv4 a) { return (a.value >> 24) >= 224 && (a.value >> 24) <= 239; }

// ── sockets ──

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in to_sockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address.value);
  sa.sin_port = htons(e.port);
  return sa;
}

bool bind_to(int fd, Endpoint e) {
  auto sa = to_sockaddr(e);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

template <class T>
bool set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool set_receive_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return set_option(fd, SOL_SOCKET, SO_RCVTIMEO, tv);
}

bool usable_lan(std::string_view name, Ipv4 a) {
  if (a.value == 0) return false;
  if ((a.value >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !lower.starts_with("vethernet") && lower.find("vmware") == std::string::npos &&
         lower.find("virtualbox") == std::string::npos;
}

// The first usable IPv4 address of every interface, loopback left out, in the system's order.
std::vector<Ipv4> ipv4_ifaces() {
  std::vector<Ipv4> out;
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    Ipv4 a{ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr)};
    if ((a.value >> 24) == 127) continue;
    if (!usable_lan(it->ifa_name, a)) continue;
    if (std::find(names.begin(), names.end(), it->ifa_name) != names.end()) continue;
    names.emplace_back(it->ifa_name);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

bool join(int fd, Ipv4 group, Ipv4 iface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group.value);
  m.imr_interface.s_addr = htonl(iface.value);
  return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

// A multicast listener: address and port reuse, bound to the port (or to the group when the
// wildcard bind is refused), the group joined on every usable interface or else through the
// system's default interface.
std::expected<Fd, std::error_code> open_listener(std::uint16_t port, Ipv4 group, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::unexpected(last_error());
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) return std::unexpected(last_error());
  if (!bind_to(fd.get(), {Ipv4{0}, port})) {
    int err = errno;
    if (err != EPERM && err != EACCES && err != EADDRINUSE) return std::unexpected(std::error_code(err, std::system_category()));
    if (!bind_to(fd.get(), {group, port})) return std::unexpected(last_error());
  }
  if (!set_receive_timeout(fd.get(), timeout)) return std::unexpected(last_error());
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  // Linux otherwise delivers the datagrams of every group any socket on the port joined.
  set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
  int joined = 0;
  for (Ipv4 iface : ipv4_ifaces())
    if (join(fd.get(), group, iface)) ++joined;
  if (joined == 0) join(fd.get(), group, Ipv4{0});
  return fd;
}

std::expected<Fd, std::error_code> open_unicast(Endpoint bind, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (!bind_to(fd.get(), bind)) return std::unexpected(last_error());
  if (!set_receive_timeout(fd.get(), timeout)) return std::unexpected(last_error());
  return fd;
}

void receive_loop(Fd fd, std::shared_ptr<Shared> shared, std::optional<Ipv4> source) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  while (!shared->stop.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == ECONNRESET || err == EINTR) continue;
      logging::get("udp_source")->warn("udp receiver: {}", std::system_category().message(err));
      {
        std::lock_guard lock(shared->queue_mutex);
        shared->queue.closed = true;
      }
      shared->ready.notify_all();
      return;
    }
    if (n == 0) continue;
    if (source) {
      if (from.ss_family != AF_INET) continue;
      if (ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr) != source->value) continue;
    }
    {
      std::lock_guard lock(shared->queue_mutex);
      shared->queue.append({buffer.data(), static_cast<std::size_t>(n)});
    }
    {
      std::lock_guard lock(shared->last_mutex);
      shared->last_receive = std::chrono::steady_clock::now();
    }
    shared->ready.notify_all();
  }
}

}  // namespace

std::string to_string(Ipv4 address) {
  in_addr a{htonl(address.value)};
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &a, text.data(), text.size());
  return text.data();
}

std::string UdpUrlError::message() const {
  switch (kind) {
    case Kind::ipv6: return "IPv6 addresses are not supported";
    case Kind::bad_port: return "the port must be a number from 1 to 65535";
    case Kind::unresolved: return "'" + host + "' is not an IPv4 address or a name that resolves to one";
  }
  return {};
}

std::vector<Ipv4> system_resolve(const std::string& host, std::uint16_t port) {
  std::vector<Ipv4> out;
  if (host.find('\0') != std::string::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
  for (auto* it = res; it; it = it->ai_next)
    if (it->ai_family == AF_INET && it->ai_addr)
      out.push_back(Ipv4{ntohl(reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr)});
  ::freeaddrinfo(res);
  return out;
}

bool is_udp_url(std::string_view text) { return starts_with_ascii_nocase(playlist::trim(text), "udp://"); }

std::expected<UdpTarget, UdpUrlError> parse_udp_url(std::string_view text, const Resolver& resolve) {
  auto rest = playlist::trim(text);
  rest.remove_prefix(std::min<std::size_t>(6, rest.size()));
  auto authority = rest.substr(0, rest.find_first_of("/?#"));

  std::optional<std::string_view> source_part;
  std::string_view group_part = authority;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    source_part = authority.substr(0, at);
    group_part = authority.substr(at + 1);
  }

  auto group_hp = split_host_port(group_part);
  if (!group_hp) return std::unexpected(group_hp.error());
  std::uint16_t port = group_hp->port.value_or(kDefaultPort);

  UdpTarget t;
  if (!group_hp->host.empty()) {
    auto group = resolve_host(group_hp->host, port, resolve);
    if (!group) return std::unexpected(group.error());
    t.group = *group;
  }
  if (source_part && !source_part->empty()) {
    auto source_hp = split_host_port(*source_part);
    if (!source_hp) return std::unexpected(source_hp.error());
    if (!source_hp->host.empty()) {
      auto source = resolve_host(source_hp->host, port, resolve);
      if (!source) return std::unexpected(source.error());
      t.source = *source;
    }
  }
  t.multicast = is_multicast(t.group);
  t.bind = {t.multicast ? Ipv4{0} : t.group, port};
  return t;
}

// ── queue ──

void Queue::append(std::span<const std::uint8_t> datagram, std::size_t limit) {
  queued += datagram.size();
  datagrams.emplace_back(datagram.begin(), datagram.end());
  while (queued > limit && !datagrams.empty()) {
    std::size_t len = datagrams.front().size();
    queued -= std::min(queued, len > front_offset ? len - front_offset : 0);
    front_offset = 0;
    datagrams.pop_front();
  }
}

std::size_t Queue::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !datagrams.empty()) {
    auto& front = datagrams.front();
    std::size_t n = std::min(out.size() - copied, front.size() - front_offset);
    std::memcpy(out.data() + copied, front.data() + front_offset, n);
    copied += n;
    front_offset += n;
    if (front_offset >= front.size()) {
      datagrams.pop_front();
      front_offset = 0;
    }
  }
  queued -= std::min(queued, copied);
  return copied;
}

void Shared::wake_all() {
  { std::lock_guard lock(queue_mutex); }
  ready.notify_all();
}

// ── source ──

UdpSource::UdpSource(UdpTarget target, std::chrono::milliseconds silence_timeout)
    : target_(target), silence_timeout_(silence_timeout) {}

UdpSource::~UdpSource() {
  std::lock_guard lock(running_mutex_);
  if (!running_) return;
  running_->shared->stop = true;
  running_->shared->wake_all();
  if (running_->thread.joinable()) running_->thread.join();
  running_.reset();
}

std::expected<void, std::error_code> UdpSource::open() {
  std::lock_guard lock(running_mutex_);
  if (running_) return {};
  auto fd = target_.multicast ? open_listener(target_.bind.port, target_.group, kReceiveTimeout)
                              : open_unicast(target_.bind, kReceiveTimeout);
  if (!fd) return std::unexpected(fd.error());
  set_option(fd->get(), SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);

  auto shared = std::make_shared<Shared>();
  shared->last_receive = std::chrono::steady_clock::now();
  try {
    std::thread thread([fd = std::move(*fd), shared, source = target_.source, port = target_.bind.port]() mutable {
      thread_name::set("udp-rx:" + std::to_string(port));
      receive_loop(std::move(fd), std::move(shared), source);
    });
    running_.emplace(Running{std::move(thread), std::move(shared)});
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return {};
}

std::int64_t UdpSource::read(std::uint8_t* buffer, std::size_t length) {
  if (shutdown_.load()) return -1;
  if (!buffer || length == 0) return 0;
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(running_mutex_);
    if (!running_) return 0;
    shared = running_->shared;
  }
  std::unique_lock queue_lock(shared->queue_mutex);
  for (;;) {
    if (shutdown_.load() || shared->stop.load()) return -1;
    if (std::size_t copied = shared->queue.take({buffer, length}); copied > 0)
      return static_cast<std::int64_t>(copied);
    if (shared->queue.closed) return -1;
    std::chrono::steady_clock::duration since;
    {
      std::lock_guard last_lock(shared->last_mutex);
      since = std::chrono::steady_clock::now() - shared->last_receive;
    }
    if (since >= silence_timeout_) return 0;
    auto wait = std::min<std::chrono::steady_clock::duration>(silence_timeout_ - since, kReadSlice);
    shared->ready.wait_for(queue_lock, wait);
  }
}

void UdpSource::close() {
  std::optional<Running> running;
  {
    std::lock_guard lock(running_mutex_);
    running.swap(running_);
  }
  if (!running) return;
  running->shared->stop = true;
  running->shared->wake_all();
  if (running->thread.joinable()) running->thread.join();
}

void UdpSource::shutdown() {
  shutdown_ = true;
  std::lock_guard lock(running_mutex_);
  if (!running_) return;
  running_->shared->stop = true;
  running_->shared->wake_all();
}

bool UdpSource::is_open() {
  std::lock_guard lock(running_mutex_);
  return running_.has_value();
}

}  // namespace udp_source
