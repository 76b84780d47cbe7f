#pragma once
// The allowed senders: one list of IP-address patterns ("*" any run, "?" one character)
// that guards both remote-control services. A sender is admitted when a pattern matches its
// canonical address text or when the address is this computer's own (loopback, or exactly a
// unicast address of one of its interfaces); everyone else is dropped without an answer and
// reported at most once every 10 s. Every change of the list raises a generation number, on
// which the services drop senders that are no longer allowed.
//
// Threads and locks: every operation may be called from any thread. The list sits under a
// reader-writer lock (permits reads, replace writes); the refusal report has its own lock,
// taken only on a refusal; the generation has its own mutex and condition variable, held
// only to read or raise the counter. None of them is held while another is taken, and no
// callback runs under any of them.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct sockaddr;

namespace remote_access {

// The error of the three remote settings commands, sent to the page as its JSON object.
struct SettingError {
  enum class Kind { rule, target, port, save };
  Kind kind = Kind::rule;
  std::string entry;    // rule, target
  std::string message;  // save

  static SettingError rule(std::string entry) { return {Kind::rule, std::move(entry), {}}; }
  static SettingError target(std::string entry) { return {Kind::target, std::move(entry), {}}; }
  static SettingError port() { return {Kind::port, {}, {}}; }
  static SettingError save(std::string message) { return {Kind::save, {}, std::move(message)}; }
  friend bool operator==(const SettingError&, const SettingError&) = default;
};
// {"kind": "rule", "entry": …}, {"kind": "port"}, {"kind": "save", "message": …} …
nlohmann::ordered_json to_json(const SettingError& error);
// The log form: Rule { entry: "studio-pc" }, Port, Save { message: "…" }.
std::string to_text(const SettingError& error);

// An IP address as a sender's socket reports it: IPv4 (4 bytes) or IPv6 (16 bytes), network
// order. No scope or flow information.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint32_t host_order);
  static IpAddr v6_bytes(const std::array<std::uint8_t, 16>& bytes);
  // The address of a sockaddr_in or sockaddr_in6; nullopt for any other family.
  static std::optional<IpAddr> from_sockaddr(const sockaddr* address);
  // A literal IPv4 or IPv6 address (no brackets, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
  IpAddr unmapped() const;
  std::uint32_t v4_value() const;  // host order; IPv4 only
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// The text patterns are matched against: dotted decimal for IPv4 (an IPv4-mapped IPv6
// address counts as IPv4), RFC 5952 for IPv6 (lower-case hex, no leading zeros, the first
// longest run of two or more zero groups as "::"; the IPv4-compatible form stays hex).
std::string canonical(const IpAddr& ip);

// One allowed-sender pattern, in its parsed (lower-case) form.
class SenderRule {
 public:
  // Trimmed, ASCII-lower-cased; only 0-9 a-f . : * ?, not both "." and ":". The error is
  // SettingError::rule with the trimmed entry as typed.
  static std::expected<SenderRule, SettingError> parse(std::string_view text);
  const std::string& text() const { return text_; }
  // Anchored wildcard match against a canonical address text.
  bool matches(std::string_view canonical_text) const;

 private:
  std::string text_;
};

struct AllowList {
  std::vector<SenderRule> rules;
  bool matches(const IpAddr& ip) const;
};

// Loopback, or exactly a unicast address of one of this machine's interfaces (getifaddrs).
// The unspecified, broadcast and multicast addresses never count. The interface addresses
// are kept per calling thread and read again on the kernel's report of a change (netlink)
// or after 2 s, so a refusal costs a table lookup rather than an interface scan.
bool is_this_computer(const IpAddr& ip);

// {"allow": [text, ...]}: the stored and exchanged form.
struct RemoteSettings {
  std::vector<std::string> allow;
  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};
nlohmann::ordered_json to_json(const RemoteSettings& settings);
// The command argument's reader: an object whose "allow" is absent or a list of texts.
std::expected<RemoteSettings, std::string> decode_settings(const nlohmann::json& value);

class RemoteAccess {
 public:
  using ThisComputer = std::function<bool(const IpAddr&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RemoteAccess(AllowList list, ThisComputer this_computer = is_this_computer,
                        Clock clock = std::chrono::steady_clock::now);
  // The stored list; an unusable stored entry logs an error and leaves only this computer
  // allowed.
  static RemoteAccess from_settings();

  // A matching rule, else the this-computer test; no report.
  bool permits(const IpAddr& ip) const;
  // permits, plus the rate-limited refusal report naming the service `label`.
  bool admit(const IpAddr& ip, std::string_view label) const;
  // Installs a new list and raises the generation, waking every waiter and watcher.
  void replace(AllowList list);

  std::uint64_t generation() const;
  // Blocks until the generation differs from `seen` or `timeout` passed; answers the
  // current generation.
  std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Calls `watcher` with the new generation after every change (on the changing thread, no
  // lock held). Answers an id for unwatch.
  std::uint64_t watch(std::function<void(std::uint64_t)> watcher) const;
  void unwatch(std::uint64_t id) const;

  std::vector<std::string> rules() const;  // the list in use, for tests and logs

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The member "remote" of the settings file; missing or unreadable: no entries. Never fails.
RemoteSettings load_settings();
// Trims the entries, leaves the empty ones out, checks each, stores {"allow": lines} under
// "remote" and installs the list. Answers what was stored; on an error nothing changes.
std::expected<RemoteSettings, SettingError> set_settings(const RemoteSettings& settings, RemoteAccess& access);

}  // namespace remote_access
