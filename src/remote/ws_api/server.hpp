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
  std::chrono::milliseconds handshake_timeout{30'000};  // HTTP upgrade, opening and closing handshakes
  std::chrono::milliseconds auth_delay{1'000};          // each refused "auth" from the fourth on
  unsigned auth_free_failures = 3;                      // refused "auth" answered at once
  unsigned auth_close_failures = 20;                    // the connection closes after this many
  std::size_t max_message = 1u << 20;                   // the largest incoming message, bytes
  std::size_t max_queue_messages = 1024;                // a client this far behind is closed
  std::size_t max_queue_bytes = 16u << 20;
  std::chrono::milliseconds close_grace{250};           // after a cancel, before the thread ends
};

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
};

std::shared_ptr<Listener> make_listener(ListenerConfig config);
// The thread body: accepts and serves until cancelled, then removes its clients.
void run_listener(const std::shared_ptr<Listener>& listener);
// Any thread: stops accepting, closes every client (a Close frame where it can) and ends the
// thread shortly after.
void cancel_listener(const std::shared_ptr<Listener>& listener);

// Whether a handshake's Origin header names this computer or an allowed sender: "localhost"
// or an IP literal that `permits` admits. Names and "null" are refused.
bool origin_allowed(std::string_view origin, const Senders& senders);

}  // namespace ws_api
