/*
 * Decides whether a sender's IP address may use remote control, and keeps that decision in step
 * with the stored settings. An address is unmapped, written as canonical text and matched against
 * the wildcard rules; if none fits, it is compared with this machine's own addresses. admit adds a
 * rate-limited log line to that answer. set_settings checks the entries, saves them and then calls
 * replace, which swaps the list and raises a generation number that waiters and watchers follow.
 * Copies of a RemoteAccess share one Inner, so a replaced list takes effect for all of them.
 */
#include "remote/remote_access.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/record_reader.hpp"
#include "net/address.hpp"
#include "settings/config.hpp"

namespace remote_access {

namespace {

auto log() { return logging::get("remote_access"); }

constexpr auto kReportInterval = std::chrono::seconds(10);

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

// ── errors ──

nlohmann::ordered_json to_json(const SettingError& e) {
  nlohmann::ordered_json j;
  switch (e.kind) {
    case SettingError::Kind::rule: j["kind"] = "rule"; j["entry"] = e.entry; break;
    case SettingError::Kind::target: j["kind"] = "target"; j["entry"] = e.entry; break;
    case SettingError::Kind::port: j["kind"] = "port"; break;
    case SettingError::Kind::save: j["kind"] = "save"; j["message"] = e.message; break;
  }
  return j;
}

std::string to_text(const SettingError& e) {
  switch (e.kind) {
    case SettingError::Kind::rule: return "Rule { entry: " + text::debug_quoted(e.entry) + " }";
    case SettingError::Kind::target: return "Target { entry: " + text::debug_quoted(e.entry) + " }";
    case SettingError::Kind::port: return "Port";
    case SettingError::Kind::save: return "Save { message: " + text::debug_quoted(e.message) + " }";
  }
  return {};
}

// ── addresses ──

IpAddr IpAddr::v4(std::uint32_t host_order) {
  // Bytes 4 to 15 stay zero for IPv4, which the defaulted == relies on since it compares all 16.
  // 0xC0A80105 becomes 192.168.1.5.
  IpAddr a;
  a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(host_order);
  return a;
}

IpAddr IpAddr::v6_bytes(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr a;
  a.v6 = true;
  a.bytes = bytes;
  return a;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* address) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying avoids reading the buffer through a differently typed pointer; the buffer must hold
    // the whole structure for its family.
    std::memcpy(&in, address, sizeof in);
    return v4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6_bytes(b);
  }
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // The C parsers stop at a zero byte: text with one inside is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (auto a4 = ::net::parse_ipv4(text)) return v4(a4->value);
  std::string s(text);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a6, 16);
    return v6_bytes(b);
  }
  return std::nullopt;
}

IpAddr IpAddr::unmapped() const {
  if (!v6 || !is_v4_mapped(bytes)) return *this;
  IpAddr a;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::uint32_t IpAddr::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::string canonical(const IpAddr& ip) {
  IpAddr a = ip.unmapped();
  if (!a.v6) return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  // Written here rather than by inet_ntop, which prints the IPv4-compatible form (::a.b.c.d)
  // with a dotted tail where RFC 5952 wants hex groups.
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{a.bytes[2 * i]} << 8) | a.bytes[2 * i + 1];
  // Finds the first longest run of zero groups. In 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both
  // have length 2; the strict > keeps the first, giving 2001:db8::1:0:0:1. A single zero group is
  // written as 0.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run. If all eight groups are zero, this
      // ends the loop with just "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// ── rules ──

std::expected<SenderRule, SettingError> SenderRule::parse(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  auto refuse = [&] { return std::unexpected(SettingError::rule(std::string(trimmed))); };
  if (trimmed.empty()) return refuse();
  std::string lower(trimmed);
  bool dot = false, colon = false;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '*' || c == '?';
    if (!allowed) return refuse();
    dot |= c == '.';
    colon |= c == ':';
  }
  if (dot && colon) return refuse();
  SenderRule rule;
  // The rule stays text and is not parsed as an address, so it has to be spelled the way canonical
  // spells: 2001:db8:0:0:0:0:0:1 does not match the sender written 2001:db8::1.
  rule.text_ = std::move(lower);
  return rule;
}

bool SenderRule::matches(std::string_view t) const {
  const std::string& p = text_;
  std::size_t i = 0, j = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == '?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == '*') {
      star = i;
      mark = j;
      ++i;
    } else if (star) {
      ++mark;
      j = mark;
      i = *star + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // Stars left at the end were skipped because they may match nothing; any other leftover means
  // the text was too short.
  return i == p.size();
}

bool AllowList::matches(const IpAddr& ip) const {
  std::string t = canonical(ip);
  for (const auto& rule : rules)
    if (rule.matches(t)) return true;
  return false;
}

// ── this computer ──

namespace {

// This computer's interface addresses as one thread last read them. A refused sender then
// costs a lookup here instead of a walk over every interface. The table is read again when
// the kernel reports an address change on the netlink socket, and at least every
// kOwnAddressesMaxAge. It is per thread because a thread may live in a network namespace of
// its own; the netlink socket belongs to the namespace the thread was in at its first read.
constexpr auto kOwnAddressesMaxAge = std::chrono::seconds(2);
// The netlink socket is looked at no more often than this, so that a flood of refused
// datagrams costs no system call each.
constexpr auto kChangeCheckInterval = std::chrono::milliseconds(1);

struct OwnAddresses {
  std::vector<IpAddr> addresses;
  std::chrono::steady_clock::time_point read_at{};
  std::chrono::steady_clock::time_point checked_at{};
  bool valid = false;
  int changes = -1;  // the netlink socket reporting address changes; -1 without one

  OwnAddresses() = default;
  // Not copyable because the destructor closes the descriptor; a copy would close it a second
  // time.
  OwnAddresses(const OwnAddresses&) = delete;
  OwnAddresses& operator=(const OwnAddresses&) = delete;
  ~OwnAddresses() {
    if (changes >= 0) ::close(changes);
  }

  void open_watch() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
    // Set only once the socket is bound; after a failure it stays -1 and a valid table is
    // refreshed by age alone.
    changes = fd;
  }

  // Empties the netlink socket; true when it held a report (or lost some).
  bool changed() {
    if (changes < 0) return false;
    bool any = false;
    char buffer[4096];
    for (;;) {
      // Only the fact that something arrived counts; the contents are discarded, since read takes
      // the whole table anyway. The loop ends when the socket is empty.
      ssize_t n = ::recv(changes, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == ENOBUFS) {  // reports were lost: read the table anew
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return any;
    }
  }

  void read() {
    addresses.clear();
    ifaddrs* list = nullptr;
    // After a failed read the table is empty and valid is false, so the next contains call tries
    // again whatever the table's age.
    valid = ::getifaddrs(&list) == 0;
    for (ifaddrs* it = list; it; it = it->ifa_next)
      if (auto own = IpAddr::from_sockaddr(it->ifa_addr)) addresses.push_back(*own);
    if (list) ::freeifaddrs(list);
  }

  bool contains(const IpAddr& a) {
    auto now = std::chrono::steady_clock::now();
    // The socket is opened before the first read, so a change between the two is reported rather
    // than missed.
    if (!valid && changes < 0) open_watch();
    // Reports that arrive while the table is read make the next look read it again.
    bool look = now - checked_at >= kChangeCheckInterval;
    if (look) checked_at = now;
    if ((look && changed()) || !valid || now - read_at >= kOwnAddressesMaxAge) {
      read_at = now;
      read();
    }
    return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
  }
};

}  // namespace

bool is_this_computer(const IpAddr& ip) {
  IpAddr a = ip.unmapped();
  if (!a.v6) {
    std::uint32_t v = a.v4_value();
    if ((v >> 24) == 127) return true;
    // Unspecified, limited broadcast and multicast are never a sender's own address, even
    // though a socket may bind to some of them.
    if (v == 0 || v == 0xffffffffu || (v >> 28) == 0xe) return false;
  } else {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 16> kAny{};
    if (a.bytes == kLoopback) return true;
    if (a.bytes == kAny || a.bytes[0] == 0xff) return false;
  }
  thread_local OwnAddresses own;
  return own.contains(a);
}

// ── settings ──

nlohmann::ordered_json to_json(const RemoteSettings& s) {
  nlohmann::ordered_json j;
  j["allow"] = s.allow;
  return j;
}

std::expected<RemoteSettings, std::string> decode_settings(const nlohmann::json& value) {
  static constexpr commands::Field<RemoteSettings> kFields[] = {
      {"allow", &RemoteSettings::allow, commands::Presence::optional},
  };
  return commands::read_record(value, {"struct RemoteSettings"}, kFields);
}

RemoteSettings load_settings() {
  auto settings = config::load();
  if (!settings.is_object()) return {};
  auto it = settings.find("remote");
  if (it == settings.end()) return {};
  auto decoded = decode_settings(*it);
  return decoded ? *decoded : RemoteSettings{};
}

// ── the shared state ──

struct RemoteAccess::Inner {
  mutable std::shared_mutex list_mutex;
  AllowList list;
  ThisComputer this_computer;
  Clock clock;

  mutable std::mutex refusals_mutex;
  // Time of the last report and the refusals counted since, shared by all senders and labels;
  // guarded by refusals_mutex.
  std::optional<std::chrono::steady_clock::time_point> last;
  std::uint32_t suppressed = 0;

  mutable std::mutex generation_mutex;
  mutable std::condition_variable generation_changed;
  std::uint64_t generation = 0;
  // Guarded by generation_mutex, as is next_watcher, which only counts up so that an id is not
  // handed out again.
  mutable std::map<std::uint64_t, std::function<void(std::uint64_t)>> watchers;
  mutable std::uint64_t next_watcher = 1;
};

RemoteAccess::RemoteAccess(AllowList list, ThisComputer this_computer, Clock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->list = std::move(list);
  inner_->this_computer = std::move(this_computer);
  inner_->clock = std::move(clock);
}

RemoteAccess RemoteAccess::from_settings() {
  AllowList list;
  for (const auto& entry : load_settings().allow) {
    if (text::trim(entry).empty()) continue;
    auto rule = SenderRule::parse(entry);
    if (!rule) {
      log()->error("remote access: the stored allow list is unusable ({}) \u2014 only this computer is allowed",
                   to_text(rule.error()));
      // Rules already parsed are dropped too: a stored list is used whole or not at all.
      list.rules.clear();
      break;
    }
    list.rules.push_back(std::move(*rule));
  }
  return RemoteAccess(std::move(list));
}

bool RemoteAccess::permits(const IpAddr& ip) const {
  IpAddr a = ip.unmapped();
  {
    std::shared_lock lock(inner_->list_mutex);
    if (inner_->list.matches(a)) return true;
  }
  // Asked only after the list lock is released, as the test may have to scan the interfaces. An
  // empty function means no address counts as this computer.
  return inner_->this_computer && inner_->this_computer(a);
}

bool RemoteAccess::admit(const IpAddr& ip, std::string_view label) const {
  if (permits(ip)) return true;
  auto now = inner_->clock();
  std::lock_guard lock(inner_->refusals_mutex);
  auto& in = *inner_;
  // One timer serves all senders and services. With refusals at 0, 3, 9.9 and 12 seconds, the
  // first is logged, the next two are counted, and the last is logged with "(2 more refused since
  // the last report)".
  if (in.last) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *in.last);
    if (elapsed < kReportInterval) {
      ++in.suppressed;
      return false;
    }
  }
  auto logger = log();
  if (logger->should_log(spdlog::level::warn)) {
    std::string tail =
        in.suppressed == 0 ? std::string() : fmt::format(" ({} more refused since the last report)", in.suppressed);
    logger->warn("{}: refused {} \u2014 not an allowed sender{}", label, canonical(ip), tail);
  }
  // The interval restarts even when the warn level is off, so the count then starts over without
  // having been printed.
  in.last = now;
  in.suppressed = 0;
  return false;
}

void RemoteAccess::replace(AllowList list) {
  {
    // The list goes in before the generation rises, so a thread woken by the new number already
    // finds the new rules in permits.
    std::unique_lock lock(inner_->list_mutex);
    inner_->list = std::move(list);
  }
  std::uint64_t generation;
  std::vector<std::function<void(std::uint64_t)>> watchers;
  {
    std::lock_guard lock(inner_->generation_mutex);
    generation = ++inner_->generation;
    // Copied so that the callbacks run without the lock and may themselves call watch, unwatch or
    // generation.
    for (const auto& [id, w] : inner_->watchers) watchers.push_back(w);
  }
  inner_->generation_changed.notify_all();
  for (const auto& w : watchers) w(generation);
}

std::uint64_t RemoteAccess::generation() const {
  std::lock_guard lock(inner_->generation_mutex);
  return inner_->generation;
}

std::uint64_t RemoteAccess::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(inner_->generation_mutex);
  // The condition is tested before sleeping, so a change made since the caller read `seen` returns
  // at once. On a timeout the answer equals `seen`.
  inner_->generation_changed.wait_for(lock, timeout, [&] { return inner_->generation != seen; });
  return inner_->generation;
}

std::uint64_t RemoteAccess::watch(std::function<void(std::uint64_t)> watcher) const {
  std::lock_guard lock(inner_->generation_mutex);
  auto id = inner_->next_watcher++;
  inner_->watchers.emplace(id, std::move(watcher));
  return id;
}

void RemoteAccess::unwatch(std::uint64_t id) const {
  std::lock_guard lock(inner_->generation_mutex);
  inner_->watchers.erase(id);
}

std::vector<std::string> RemoteAccess::rules() const {
  std::shared_lock lock(inner_->list_mutex);
  std::vector<std::string> out;
  for (const auto& r : inner_->list.rules) out.push_back(r.text());
  return out;
}

std::expected<RemoteSettings, SettingError> set_settings(const RemoteSettings& settings, RemoteAccess& access) {
  RemoteSettings stored;
  AllowList list;
  for (const auto& entry : settings.allow) {
    std::string_view line = text::trim(entry);
    if (line.empty()) continue;
    auto rule = SenderRule::parse(line);
    // Nothing has been saved or installed yet, so the first bad entry leaves both the file and the
    // list in use as they were.
    if (!rule) return std::unexpected(rule.error());
    // The file keeps the entry's case as typed; the rule beside it is lower-cased.
    stored.allow.emplace_back(line);
    list.rules.push_back(std::move(*rule));
  }
  nlohmann::json member = nlohmann::json::object();
  member["allow"] = stored.allow;
  // Saved before it is installed: if saving fails, the list in use is left alone.
  if (auto saved = config::update(config::set_member("remote", std::move(member))); !saved)
    return std::unexpected(SettingError::save(saved.error()));
  access.replace(std::move(list));
  return stored;
}

}  // namespace remote_access
