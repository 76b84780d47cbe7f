#pragma once
// The state one OSC listener's threads share (osc::Inner): the socket, the subscriber table,
// the value maps last sent, the latest meter view, the echo holds and the rewind/forward
// hold; and the work done on it: carrying out received messages ("osc-recv"), the 50 ms
// feedback tick ("osc-feedback"), answers and the packing of what goes out.
//
// Locks: every shared member has its own mutex, taken one at a time and never while a
// PlayerControl operation runs, a name is resolved or a datagram is sent. The one nesting is
// the allow list's read lock inside RemoteAccess::permits under `subscriptions_mutex`. The
// flags and `generation` are atomics, read and replaced with single exchanges. Both threads
// (and the "/info" worker) send on the one socket.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "control/player_control.hpp"
#include "remote/osc/osc_address.hpp"
#include "remote/osc/osc_packet.hpp"
#include "remote/remote_access.hpp"

namespace osc {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr const char* kInfoProduct = "Sorvanta Player";
inline constexpr std::string_view kInfoVersion = version::kShown;
inline constexpr auto kTick = std::chrono::milliseconds(50);
inline constexpr auto kHoldStep = std::chrono::milliseconds(400);
inline constexpr auto kHoldLength = std::chrono::seconds(60);
inline constexpr auto kEchoHold = std::chrono::seconds(1);
inline constexpr auto kSubscriptionLife = std::chrono::seconds(10);
inline constexpr std::size_t kMaxSubscribers = 8;
// Askers of "/info" waiting for the serial's first computation; more are dropped.
inline constexpr std::size_t kInfoQueue = 16;

// A socket address (IPv4 or IPv6) as received or resolved.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddr from(const sockaddr* address, socklen_t length);
  static SocketAddr v4(std::uint32_t host_order, std::uint16_t port);
  remote_access::IpAddr ip() const;
  std::uint16_t port() const;
  SocketAddr with_port(std::uint16_t port) const;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "10.0.0.5:9000", "[2001:db8::1]:9000".
  std::string text() const;
  // Address and port (for IPv6 also flow information and scope id).
  friend bool operator==(const SocketAddr& a, const SocketAddr& b);
};

// The rewind (-1) or forward (+1) hold.
struct Hold {
  std::int8_t direction = 0;
  TimePoint next;
  TimePoint until;
};

struct Subscriber {
  SocketAddr address;
  std::optional<TimePoint> state_until;
  std::optional<TimePoint> meters_until;
};

enum class SubscriptionKind { state, meters };
enum class SubscribeResult { added, renewed, full };

// At most 8 subscribers in the order they came; both kinds of one address share one entry.
class Subscriptions {
 public:
  SubscribeResult subscribe(const SocketAddr& address, SubscriptionKind kind, TimePoint now);
  void unsubscribe(const SocketAddr& address);
  // Deadlines at or before now lapse; entries with neither kind left go.
  void expire(TimePoint now);
  std::vector<Subscriber>& entries() { return entries_; }
  const std::vector<Subscriber>& entries() const { return entries_; }

 private:
  std::vector<Subscriber> entries_;
};

// Where "/info" gets the installation serial: `known` answers at once (nullopt while it has
// not been computed), `compute` blocks until it is.
struct SerialSource {
  std::function<std::optional<std::string>()> known;
  std::function<std::string()> compute;
};

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(base::UniqueFd socket, PlayerControl& control, remote_access::RemoteAccess access,
        std::vector<std::string> targets, SerialSource serial, Clock clock);

  base::UniqueFd socket;
  PlayerControl& control;
  remote_access::RemoteAccess access;
  SerialSource serial;
  Clock clock;

  std::mutex targets_mutex;
  std::vector<std::string> targets;
  std::mutex resolved_mutex;
  std::vector<SocketAddr> resolved;
  std::mutex subscriptions_mutex;
  Subscriptions subscriptions;
  std::mutex sent_state_mutex;
  ValueMap sent_state;
  std::mutex sent_meters_mutex;
  ValueMap sent_meters;
  std::mutex meters_mutex;
  MeterView meters;
  std::mutex echo_mutex;
  // (canonical sender address, "time" or "volume") → end of the hold.
  std::map<std::pair<std::string, std::string>, TimePoint> echo_holds;
  std::mutex hold_mutex;
  std::optional<Hold> hold;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> targets_changed{true};

  // ── receive side ("osc-recv") ──
  // One datagram from an admitted sender: decoded, then each message carried out in order.
  void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from);
  void walk(std::span<const Message> messages, const SocketAddr& from);
  void execute(const Message& message, const SocketAddr& from);
  void answer(const SocketAddr& to, std::string_view address);
  void send_full_state(const SocketAddr& to);
  void hold_echo(const remote_access::IpAddr& ip, const std::string& key, TimePoint now);
  // The receive loop until `stop`; 100 ms receive time-out on the socket.
  void receive_loop();

  // ── feedback side ("osc-feedback") ──
  ValueMap state();
  // One tick at `now` (the loop reads the clock once per tick).
  void tick(TimePoint now);
  // Sleeps 50 ms, ticks, until `stop`.
  void feedback_loop();

  // ── sending ──
  void send_messages(const SocketAddr& to, std::span<const Message> messages);

 private:
  void start_hold(std::int8_t direction, TimePoint now);
  void end_hold(std::int8_t direction);  // 0: either direction
  void subscribe(const SocketAddr& from, const Command& command, SubscriptionKind kind, TimePoint now);
  void info(const SocketAddr& to);
  void send_info(const SocketAddr& to, const std::string& serial_text);
  void info_worker();

  std::mutex info_mutex_;
  std::deque<SocketAddr> info_queue_;
  bool info_running_ = false;
};

// The socket address of one feedback target text (checked, then resolved by the system's
// resolver: the first IPv4 address, else the first one), or the warning's detail text.
std::expected<SocketAddr, std::string> resolve_target(const std::string& text);

}  // namespace osc
