#pragma once
// The Control API's listeners and client sessions on Boost.Beast. Each listener has its own
// thread with a single-threaded io_context that runs its acceptor and all of its clients:
// one session object per client, kept alive by its pending operations, with one read
// pending and one write in flight over a bounded queue of shared immutable texts.
//
// Threads: everything of a listener runs on its thread; cancel_listener() may be called
// from any thread and only posts. A session takes the `clients` lock of the Inner briefly
// (registration, removal) and calls the message handler, which calls the player.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/unique_fd.hpp"
#include "net/netbind.hpp"
#include "remote/remote_access.hpp"
#include "remote/ws_api/inner.hpp"
#include "remote/ws_api/peer_limits.hpp"

namespace ws_api {

// What the server asks of the allowed senders; every function may be called from any
// listener thread at any time.
struct Senders {
  // The admission test with the rate-limited refusal report ("Control API" as the label).
  std::function<bool(const boost::asio::ip::address&)> admit;
  // The admission test without a report.
  std::function<bool(const boost::asio::ip::address&)> permits;
  // Calls the function after every change of the allow list (on the changing thread, no
  // lock held), so that every connection asks `permits` again; answers an id for unwatch.
  std::function<std::uint64_t(std::function<void()>)> watch;
  std::function<void(std::uint64_t)> unwatch;
  // The address as the log lines write it.
  std::function<std::string(const boost::asio::ip::address&)> canonical;
};

// The limits of a server. Tests shorten the times.
struct Tuning {
  std::chrono::milliseconds handshake_timeout{5'000};  // the HTTP upgrade from accept to the 101; the closing handshake
  std::size_t max_handshakes = 16;                     // upgrades in flight, all peers; more are closed at once
  std::size_t max_handshakes_per_peer = 4;             // … from one address
  std::chrono::milliseconds ping_after{20'000};        // a client silent this long gets a ping
  std::chrono::milliseconds drop_after{10'000};        // … and is dropped when nothing comes within this
  std::chrono::milliseconds auth_delay{1'000};         // each refused "auth" of a peer from the fourth on
  unsigned auth_free_failures = 3;                     // refused "auth" of a peer answered at once
  unsigned auth_close_failures = 20;                   // from this many on, each refusal closes its connection
  std::chrono::milliseconds auth_forget{15 * 60'000};  // a peer's refusals are forgotten this long after the last
  std::size_t max_message = 1u << 20;                   // the largest incoming message, bytes
  std::size_t max_queue_messages = 1024;                // a client this far behind is closed
  std::size_t max_queue_bytes = 16u << 20;
  std::chrono::milliseconds close_grace{250};           // after a cancel, before the thread ends
};

PeerBounds peer_bounds(const Tuning& tuning);

// The allowed senders of the process, seen through the server's eyes.
Senders senders_of(const remote_access::RemoteAccess& access);
remote_access::IpAddr ip_of(const boost::asio::ip::address& address);

class Listener;

struct ListenerConfig {
  base::UniqueFd fd;  // listening, non-blocking
  netbind::Family family;
  std::uint16_t port;
  std::shared_ptr<Inner> inner;
  Senders senders;
  Tuning tuning;
  std::shared_ptr<PeerLimits> limits;  // shared by every listener of the service
};

std::shared_ptr<Listener> make_listener(ListenerConfig config);
// The thread body: accepts and serves until cancelled, then removes its clients.
void run_listener(const std::shared_ptr<Listener>& listener);
// Any thread: stops accepting, closes every client (a Close frame where it can) and ends the
// thread shortly after.
void cancel_listener(const std::shared_ptr<Listener>& listener);

// Whether a handshake's Origin header may open a connection. A page in an operator's browser
// must not drive the player from another site, while every real client gets in: any Origin
// while a token is set (a page that cannot authorise cannot act); otherwise one whose host
// (and port, when it names one) is the request's Host, "localhost", or an IP literal that
// `permits` admits. "null" and other names are refused without a token.
bool origin_allowed(std::string_view origin, std::string_view host, bool token_set, const Senders& senders);

}  // namespace ws_api
