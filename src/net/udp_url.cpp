#include "net/udp_url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "base/thread_name.hpp"

namespace udp_url {
namespace {

// ── text ──

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Only `s` is folded, so `prefix` must be in lower case. The cast keeps bytes above 127 from
  // reaching tolower as negative values.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// ── grammar ──

struct HostPort {
  std::string_view host;
  // None when there is no colon or nothing follows it.
  std::optional<std::uint16_t> port;
};

std::expected<std::uint16_t, UdpUrlError> parse_port(std::string_view text) {
  const UdpUrlError bad{UdpUrlError::Kind::bad_port, {}};
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five characters keep the value at 99999 or below, so the sum cannot overflow. "+00080" gives
  // 80, while "000080" is refused for its length.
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
  // A second colon means a bare IPv6 address such as "::1".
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

std::optional<Ipv4> dotted(const std::string& host) { return net::parse_ipv4(host); }

std::expected<Ipv4, UdpUrlError> resolve_host(const std::string& host, std::uint16_t port, const Resolver& resolve) {
  if (auto a = dotted(host)) return *a;
  // An empty Resolver counts as a lookup without an answer; calling it would throw.
  auto found = resolve ? resolve(host, port) : std::vector<Ipv4>{};
  if (found.empty()) return std::unexpected(UdpUrlError{UdpUrlError::Kind::unresolved, host});
  return found.front();
}

// One lookup handed to a thread; shared by that thread and the caller waiting for it.
struct Pending {
  // Guards `done` and `found`; `found` may be read once `done` is true.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<Ipv4> found;
};

// Bounded lookups in flight, counted until the lookup itself ends, whether or not its caller still
// waits.
std::atomic<int> g_lingering{0};


}  // namespace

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
  // c_str() would end at the NUL, and a shorter name than the one given would be looked up.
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

bool is_udp_url(std::string_view text) { return starts_with_ascii_nocase(text::trim(text), "udp://"); }

bool UdpAddress::needs_lookup() const {
  return (!group.empty() && !dotted(group)) || (source && !dotted(*source));
}

std::expected<UdpAddress, UdpUrlError> check_udp_url(std::string_view text) {
  auto rest = text::trim(text);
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
  UdpAddress address;
  address.port = group_hp->port.value_or(kDefaultPort);
  address.group = std::string(group_hp->host);
  if (source_part && !source_part->empty()) {
    auto source_hp = split_host_port(*source_part);
    if (!source_hp) return std::unexpected(source_hp.error());
    if (!source_hp->host.empty()) address.source = std::string(source_hp->host);
  }
  return address;
}

std::expected<UdpTarget, UdpUrlError> resolve_udp_address(const UdpAddress& address, const Resolver& resolve) {
  UdpTarget t;
  if (!address.group.empty()) {
    auto group = resolve_host(address.group, address.port, resolve);
    if (!group) return std::unexpected(group.error());
    t.group = *group;
  }
  if (address.source) {
    auto source = resolve_host(*address.source, address.port, resolve);
    if (!source) return std::unexpected(source.error());
    t.source = *source;
  }
  t.multicast = net::is_multicast(t.group);
  t.bind = {t.multicast ? Ipv4{0} : t.group, address.port};
  return t;
}

std::expected<UdpTarget, UdpUrlError> parse_udp_url(std::string_view text, const Resolver& resolve) {
  auto address = check_udp_url(text);
  if (!address) return std::unexpected(address.error());
  return resolve_udp_address(*address, resolve);
}

Resolver bounded_resolver(Resolver resolve, std::chrono::milliseconds deadline,
                          const std::atomic<bool>* cancelled) {
  return [resolve = std::move(resolve), deadline, cancelled](
             const std::string& host, std::uint16_t port) -> std::vector<Ipv4> {
    if (!resolve || (cancelled && cancelled->load())) return {};
    // Adding before comparing reserves the slot, so two callers cannot both take the last one. Old
    // values 0 to 7 pass; from 8 on the slot is given back.
    if (g_lingering.fetch_add(1) >= kMaxLingeringLookups) {
      g_lingering.fetch_sub(1);
      return {};
    }
    auto pending = std::make_shared<Pending>();
    try {
      // Everything is captured by value because the thread may outlive this call. `cancelled`
      // stays out, since it need only live as long as the calls do.
      std::thread([pending, resolve, host, port] {
        thread_name::set("udp-lookup");
        auto found = resolve(host, port);
        {
          std::lock_guard lock(pending->mutex);
          pending->found = std::move(found);
          pending->done = true;
        }
        pending->done_cv.notify_all();
        g_lingering.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // No thread started that could give the slot back.
      g_lingering.fetch_sub(1);
      return {};
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(pending->mutex);
    // `done` is tested before the flag and the deadline, so an answer that is already there is
    // still returned.
    while (!pending->done) {
      if (cancelled && cancelled->load()) return {};
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return {};
      // Nothing signals done_cv when `cancelled` changes, hence the short waits. Waiting releases
      // the mutex, which the lookup thread needs to store its answer.
      pending->done_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return pending->found;
  };
}

}  // namespace udp_url
