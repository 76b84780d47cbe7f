/*
 * Runs the WebSocket side of the Control API: a listener accepts sockets on its own io_context,
 * and a session takes each one from the HTTP upgrade to its end. An admitted socket passes the
 * handshake limit, the origin check and the client table before its first message is read. After
 * that a session alternates between reading one message and queuing its reply, while pushes from
 * other threads arrive through the posted `tx`. Session and listener state has no lock because it
 * is touched only on the thread in run(); other threads must post to it. Pending handlers keep a
 * session alive, so it ends once its last operation has completed.
 */
#include "remote/ws_api/server.hpp"

#include <fcntl.h>

#include <deque>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "remote/ws_api/messages.hpp"

namespace ws_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

auto log() { return logging::get("ws_api"); }

struct Authority {
  std::string host;  // lower case, without brackets
  std::string port;  // empty when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; none when malformed or empty.
std::optional<Authority> parse_authority(std::string_view text) {
  // Cuts off user information, up to the last "@".
  if (auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  Authority a;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives the host "::1" and the rest ":8080", from which the port "8080" is taken.
    a.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // An IPv6 text without brackets is cut at its first colon, which leaves either an empty host
    // or a colon in the port; both are refused below.
    auto colon = text.find(':');
    a.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (a.host.empty()) return std::nullopt;
  // An empty port passes, so "studio:" counts as a host without a port.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  a.port = std::string(port);
  for (auto& c : a.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a;
}

std::optional<Authority> authority_of_origin(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = origin.substr(scheme + 3);
  return parse_authority(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

// Decides whether a web page may open a connection, from the Origin and Host headers of its
// upgrade. With a token set the origin does not matter; otherwise the page must match the Host
// header, be on localhost or come from a permitted address.
bool origin_allowed(std::string_view origin, std::string_view host, bool token_set, const Senders& senders) {
  if (token_set) return true;
  auto from = authority_of_origin(text::trim(origin));
  if (!from) return false;
  // The page was served under the name the client connects to.
  if (auto to = parse_authority(text::trim(host)); to && to->host == from->host && (from->port.empty() || from->port == to->port))
    return true;
  if (from->host == "localhost") return true;
  error_code ec;
  // Accepts literal addresses only and does no name lookup, so any other host name ends in a
  // refusal.
  auto address = asio::ip::make_address(from->host, ec);
  if (ec) return false;
  return senders.permits && senders.permits(address);
}

// The table size and the warning interval are not taken from Tuning and keep the defaults of
// PeerBounds.
PeerBounds peer_bounds(const Tuning& t) {
  PeerBounds b;
  b.max_handshakes = t.max_handshakes;
  b.max_handshakes_per_peer = t.max_handshakes_per_peer;
  b.auth_delay = t.auth_delay;
  b.auth_free_failures = t.auth_free_failures;
  b.auth_close_failures = t.auth_close_failures;
  b.auth_forget = t.auth_forget;
  return b;
}

class Session;

// One listening socket with its own event loop. It must be owned by a shared_ptr, because run()
// and cancel() call shared_from_this(). Apart from cancel(), which posts itself to the loop, its
// methods belong on the thread in run().
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(ListenerConfig config)
      : io_(1), acceptor_(io_), pause_(io_), grace_(io_), config_(std::move(config)) {}

  void run();
  void cancel();

  // Session bookkeeping, on the listener's thread: every session from its start, so that a
  // cancel reaches the ones still in their handshake too.
  void track(const std::shared_ptr<Session>& session);

  bool cancelled() const { return cancelled_; }

  const ListenerConfig& config() const { return config_; }
  asio::io_context& io() { return io_; }

 private:
  void do_accept();
  void on_accept(error_code ec, tcp::socket socket);
  // After a change of the allow list: every registered client asks permits again.
  void on_list_changed();

  // Declared before the acceptor and the timers, which are built on it and must be destroyed
  // before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;  // a short rest after the system refused an accept for lack of resources
  asio::steady_timer grace_;
  ListenerConfig config_;
  // Weak, because a session holds its listener strongly; strong pointers here would form a cycle
  // that keeps both alive.
  std::vector<std::weak_ptr<Session>> sessions_;
  std::optional<std::uint64_t> watch_id_;
  // A plain bool is enough: it is read and written on the loop's thread only.
  bool cancelled_ = false;
};

// One client connection. It moves from the HTTP request through the accepted WebSocket to
// registration in the client table, and leaves by close() with a Close frame or by drop() without
// one. Both take it out of the table first, so the place is free for another client before the
// socket is gone.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ip::address peer, std::shared_ptr<Listener> listener, PeerLimits::Slot slot)
      : ws_(std::move(socket)),
        peer_(std::move(peer)),
        listener_(std::move(listener)),
        inner_(listener_->config().inner),
        tuning_(listener_->config().tuning),
        throttle_(ws_.get_executor()),
        keepalive_(ws_.get_executor()),
        slot_(std::move(slot)) {}

  // Covers a session whose last handler ended without close() or drop(); unregister() does nothing
  // the second time.
  ~Session() { unregister(); }

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start() {
    listener_->track(shared_from_this());
    // One deadline for the whole upgrade: reading the request uses it up, and on_request gives
    // only the rest to the answer.
    upgrade_deadline_ = std::chrono::steady_clock::now() + tuning_.handshake_timeout;
    beast::get_lowest_layer(ws_).expires_at(upgrade_deadline_);
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    http::async_read(beast::get_lowest_layer(ws_), http_buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
  }

  // Step 5 of the loop: a Close frame without status code, after the write in flight.
  void close() {
    unregister();
    // Before the upgrade is complete there is no WebSocket to carry a Close frame.
    if (!accepted_) {
      drop();
      return;
    }
    if (close_requested_ || dropped_) return;
    close_requested_ = true;
    // Waiting texts are discarded, but the one being written is finished; on_write then sends the
    // Close.
    queue_.clear();
    queued_bytes_ = 0;
    if (!writing_) start_close();
  }

  const asio::ip::address& peer() const { return peer_; }
  bool is_registered() const { return registered_; }

  // Without a Close frame: the socket closes and every pending operation ends.
  void drop() {
    unregister();
    dropped_ = true;
    close_requested_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    // Gives the handshake place back now instead of when the last pending handler lets go of the
    // session.
    slot_.reset();
    throttle_.cancel();
    keepalive_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Appends a text to the outgoing queue; on the listener's thread.
  void enqueue(std::shared_ptr<const std::string> text) {
    if (close_requested_ || dropped_) return;
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    // The text being written is not counted. With a limit of 100 messages the 101st waiting one
    // drops the client, and so does a single text larger than max_queue_bytes.
    if (queue_.size() > tuning_.max_queue_messages || queued_bytes_ > tuning_.max_queue_bytes) {
      // It has stopped reading: drop the connection rather than hold its backlog.
      log()->debug("Control API: {} fell behind — connection dropped", canonical());
      drop();
      return;
    }
    if (!writing_) do_write();
  }

 private:
  std::string canonical() const {
    const auto& c = listener_->config().senders.canonical;
    return c ? c(peer_) : peer_.to_string();
  }

  void on_request(error_code ec) {
    // Returning without a new operation lets the session go, and its destructor gives the
    // handshake place back.
    if (ec || listener_->cancelled()) return;
    auto request = parser_->release();
    parser_.reset();
    auto origin = request.find(http::field::origin);
    if (origin != request.end()) {
      bool token_set = !inner_->token.empty();
      auto value = std::string_view(origin->value().data(), origin->value().size());
      auto host = request.find(http::field::host);
      auto host_value = host == request.end() ? std::string_view() : std::string_view(host->value().data(), host->value().size());
      // find() yields a single field, so a repeated Origin or Host is refused rather than judged
      // by one of its values.
      if (!token_set && (request.count(http::field::origin) > 1 || request.count(http::field::host) > 1 ||
                         !origin_allowed(value, host_value, token_set, listener_->config().senders))) {
        refuse(request.version(), request.keep_alive());
        return;
      }
    }
    // What is left of the upgrade's time goes to writing the 101 answer.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(upgrade_deadline_ - std::chrono::steady_clock::now());
    // The stream's own timer has to be off before the WebSocket layer runs its time-outs, or both
    // would act on the same socket.
    beast::get_lowest_layer(ws_).expires_never();
    // With a limit of 5 s of which 1.2 s are spent, 3.8 s remain. At least 1 ms is passed, since
    // the deadline may have gone by just now.
    ws_.set_option(websocket::stream_base::timeout{std::max(left, std::chrono::milliseconds(1)), websocket::stream_base::none(), false});
    ws_.read_message_max(tuning_.max_message);
    ws_.async_accept(request, [self = shared_from_this()](error_code e) { self->on_accept(e); });
  }

  // HTTP 403 to a page of another origin, then the connection ends.
  void refuse(unsigned version, bool) {
    slot_.reset();
    auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, version);
    response->set(http::field::content_type, "text/plain");
    response->body() = "Forbidden\n";
    response->keep_alive(false);
    response->prepare_payload();
    // The handler holds the response because async_write only refers to it and needs it until the
    // write ends.
    http::async_write(beast::get_lowest_layer(ws_), *response,
                      [self = shared_from_this(), response](error_code, std::size_t) {
                        error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  void on_accept(error_code ec) {
    // The upgrade is over, whether it succeeded or not, so its place goes to the next one.
    slot_.reset();
    if (ec || dropped_) return;
    accepted_ = true;
    // From here on the handshake time-out serves the closing handshake only.
    ws_.set_option(websocket::stream_base::timeout{tuning_.handshake_timeout, websocket::stream_base::none(), false});
    if (listener_->cancelled()) {
      close();
      return;
    }
    {
      std::lock_guard lock(inner_->clients_mutex);
      // Count and insertion happen under one lock, so listeners accepting at the same moment
      // cannot exceed kMaxClients together.
      if (inner_->clients.size() < kMaxClients) {
        id_ = inner_->next_id.fetch_add(1);
        ClientHandle handle;
        // The weak pointer keeps the client table from holding the session alive. The post moves
        // the text to the listener's thread, the only one that may touch the queue.
        handle.tx = [weak = weak_from_this(), ex = ws_.get_executor()](std::shared_ptr<const std::string> text) {
          asio::post(ex, [weak, text = std::move(text)]() mutable {
            if (auto self = weak.lock()) self->enqueue(std::move(text));
          });
        };
        inner_->clients.emplace(id_, std::move(handle));
        registered_ = true;
      }
    }
    // The table is full: the client gets a proper Close frame, as its upgrade has already
    // succeeded.
    if (!registered_) {
      close();
      return;
    }
    const auto& senders = listener_->config().senders;
    // Asked again because the list may have changed during the handshake, and on_list_changed
    // passes over sessions that are not registered yet.
    if (senders.permits && !senders.permits(peer_)) {
      no_longer_allowed();
      return;
    }
    // Pings and pongs of the client count as signs of life as much as its messages.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    heard();
    arm_keepalive(last_heard_ + tuning_.ping_after);
    do_read();
  }

 public:
  void no_longer_allowed() {
    log()->warn("Control API: {} is no longer an allowed sender \u2014 connection closed", canonical());
    close();
  }

 private:
  void heard() {
    last_heard_ = std::chrono::steady_clock::now();
    pinged_ = false;
  }

  // A client silent for ping_after gets a ping; one that then stays silent for drop_after
  // more is dropped. Every real client answers a ping, also one that only listens.
  void arm_keepalive(std::chrono::steady_clock::time_point at) {
    // Setting a new time cancels a wait still pending, whose handler then ends on its error code,
    // so there is one live wait at most.
    keepalive_.expires_at(at);
    keepalive_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_keepalive();
    });
  }

  // With ping_after 30 s and drop_after 10 s, a client last heard at 0 is pinged at 30 and dropped
  // at 40. If its pong comes at 31, the check at 40 finds only 9 s of silence and sets the next
  // one for 61.
  void on_keepalive() {
    if (dropped_ || close_requested_) return;
    auto now = std::chrono::steady_clock::now();
    auto silent_since = last_heard_;
    if (now >= silent_since + tuning_.ping_after + tuning_.drop_after && pinged_) {
      log()->debug("Control API: {} stopped answering — connection dropped", canonical());
      drop();
      return;
    }
    if (now >= silent_since + tuning_.ping_after) {
      if (!pinged_) {
        pinged_ = true;
        // The pong comes back through the control callback, which resets the silence; the
        // completion itself needs no action.
        ws_.async_ping({}, [self = shared_from_this()](error_code) {});
      }
      arm_keepalive(silent_since + tuning_.ping_after + tuning_.drop_after);
      return;
    }
    arm_keepalive(silent_since + tuning_.ping_after);
  }

  // One read at a time: the next starts only after the last message is dealt with, so requests are
  // answered in order.
  void do_read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (!ec) heard();
    if (ec) {
      keepalive_.cancel();
      // The peer's Close was answered by the stream itself; anything else gets ours.
      if (ec != websocket::error::closed) close();
      else unregister();
      return;
    }
    // A Close is waiting or under way, so late messages are neither answered nor followed by
    // another read.
    if (close_requested_) return;
    // Binary messages are discarded without a reply, though they have counted as a sign of life.
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      do_read();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    Answer a = answer(*inner_, id_, text);
    if (a.auth_failed && a.reply) {
      // Guessing the token costs a second a try from a peer's fourth on, however many
      // connections it uses; other clients go on meanwhile.
      auto refusal = listener_->config().limits->auth_failed(ip_of(peer_), std::chrono::steady_clock::now());
      if (refusal.warning) log()->warn("{}", *refusal.warning);
      // No read is started while the timer runs, so further requests on this connection wait until
      // the refusal has been queued.
      throttle_.expires_at(refusal.answer_at);
      throttle_.async_wait([self = shared_from_this(), close = refusal.close, reply = std::move(*a.reply)](error_code e) mutable {
        if (e) return;
        self->enqueue(std::make_shared<const std::string>(std::move(reply)));
        if (close) self->close_when_flushed_ = true;
        if (!self->close_when_flushed_) self->do_read();
        else if (!self->writing_) self->close();
      });
      return;
    }
    if (a.reply) enqueue(std::make_shared<const std::string>(std::move(*a.reply)));
    do_read();
  }

  // Needs a non-empty queue and no write in flight, because the stream allows one message write at
  // a time. on_write calls it again until the queue is empty.
  void do_write() {
    writing_ = true;
    // Keeps the text alive until on_write, since the buffer given to the stream only points into
    // it.
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= in_flight_->size();
    ws_.text(true);
    ws_.async_write(asio::buffer(*in_flight_),
                    [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    writing_ = false;
    in_flight_.reset();
    if (dropped_) return;
    if (ec) {
      drop();
      return;
    }
    // Checked before the queue: close() left the Close frame to this point because a write was
    // running.
    if (close_requested_) {
      start_close();
      return;
    }
    if (!queue_.empty()) do_write();
    else if (close_when_flushed_) close();
  }

  // Called once per session, guarded by close_requested_, and never while a text is being written.
  void start_close() {
    keepalive_.cancel();
    ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](error_code) {});
  }

  // May be called repeatedly; the flag makes sure the id is erased once. It takes the clients
  // lock, so it must not be called with that lock held.
  void unregister() {
    if (!registered_) return;
    registered_ = false;
    {
        std::lock_guard lock(inner_->clients_mutex);
      inner_->clients.erase(id_);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::ip::address peer_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Inner> inner_;
  Tuning tuning_;
  beast::flat_buffer http_buffer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::shared_ptr<const std::string> in_flight_;  // the text of the write in flight
  std::size_t queued_bytes_ = 0;
  asio::steady_timer throttle_;
  asio::steady_timer keepalive_;
  std::optional<PeerLimits::Slot> slot_;  // held from accept until the upgrade ends
  std::chrono::steady_clock::time_point upgrade_deadline_{};
  std::chrono::steady_clock::time_point last_heard_{};
  bool pinged_ = false;
  std::uint32_t id_ = 0;
  bool accepted_ = false;
  bool registered_ = false;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_when_flushed_ = false;
  bool dropped_ = false;
};

// Blocks the calling thread until cancel() has taken effect and the sessions are wound up, or
// returns at once if the descriptor cannot be used.
void Listener::run() {
  error_code ec;
  auto protocol = config_.family == netbind::Family::v4 ? tcp::v4() : tcp::v6();
  acceptor_.assign(protocol, config_.fd.get(), ec);
  if (ec) return;  // the descriptor stays with config_.fd and closes with it
  // The acceptor owns the descriptor from here on; keeping it in both places would close it twice.
  config_.fd.release();
  if (config_.senders.watch) {
    std::weak_ptr<Listener> weak = shared_from_this();
    watch_id_ = config_.senders.watch([weak] {
      // The change may be reported on another thread, so it is posted to the loop. The weak
      // pointer keeps the watch from holding the listener alive.
      if (auto self = weak.lock()) asio::post(self->io_, [self] { self->on_list_changed(); });
    });
  }
  do_accept();
  io_.run();
  if (watch_id_ && config_.senders.unwatch) config_.senders.unwatch(*watch_id_);
  // Whatever is still connected is dropped, and the handlers left behind run to their end,
  // so that no session outlives this thread or stays reachable through the client table.
  auto sessions = sessions_;
  for (const auto& weak : sessions)
    if (auto s = weak.lock()) s->drop();
  sessions.clear();
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  grace_.cancel();
  // A stopped io_context returns from run() at once until it is restarted, and the cancelled
  // handlers would then never run.
  io_.restart();
  io_.run();
  sessions_.clear();
}

// Callable from any thread. Accepting stops, the sessions are asked to close, and after
// close_grace the loop is stopped; run() then drops what is left.
void Listener::cancel() {
  asio::post(io_, [self = shared_from_this()] {
    // A second cancel must not set the timer anew, as that would complete the first wait early and
    // stop the loop before the grace is over.
    if (self->cancelled_) return;
    self->cancelled_ = true;
    error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
    auto sessions = self->sessions_;
    for (const auto& weak : sessions)
      if (auto s = weak.lock()) s->close();
    self->grace_.expires_after(self->config_.tuning.close_grace);
    self->grace_.async_wait([self](error_code) { self->io_.stop(); });
  });
}

void Listener::track(const std::shared_ptr<Session>& session) {
  // Ended sessions are swept out with each new one, so the list does not grow with every
  // connection ever made.
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}


void Listener::do_accept() {
  acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void Listener::on_accept(error_code ec, tcp::socket socket) {
  // Ends the chain of accepts, both after a cancel and when run() has closed the acceptor.
  if (cancelled_ || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: pause briefly instead of spinning on the same refusal.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      pause_.expires_after(std::chrono::milliseconds(100));
      pause_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->do_accept();
      });
      return;
    }
    do_accept();
    return;
  }
  // Asio accepts without close-on-exec: a program the player starts meanwhile would hold the
  // connection open after the server has closed it.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  error_code peer_ec;
  // Fails when the client has already gone again; the socket is given up and accepting goes on.
  auto peer = socket.remote_endpoint(peer_ec).address();
  if (peer_ec) {
    do_accept();
    return;
  }
  const auto& senders = config_.senders;
  std::optional<PeerLimits::Slot> slot;
  // Without an admit callback every address gets through to the handshake limit.
  if (senders.admit && !senders.admit(peer)) {
    error_code ignored;
    socket.close(ignored);
  } else if (slot = config_.limits->begin_handshake(ip_of(peer)); !slot) {
    // Too many upgrades in flight, in all or from this peer: closed at once, so that
    // half-open connections cannot hold the process's descriptors.
    error_code ignored;
    socket.close(ignored);
  } else {
    // From here the session is held by its own pending read, not by the listener.
    std::make_shared<Session>(std::move(socket), peer, shared_from_this(), std::move(*slot))->start();
  }
  do_accept();
}

// Only registered sessions are asked; one still in its handshake makes the same check at the end
// of on_accept.
void Listener::on_list_changed() {
  if (cancelled_) return;
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  auto sessions = sessions_;
  for (const auto& weak : sessions) {
    auto s = weak.lock();
    if (s && s->is_registered() && config_.senders.permits && !config_.senders.permits(s->peer())) s->no_longer_allowed();
  }
}

remote_access::IpAddr ip_of(const asio::ip::address& address) {
  // to_uint() is in host byte order, the first octet in the highest byte.
  if (address.is_v4()) return remote_access::IpAddr::v4(address.to_v4().to_uint());
  auto bytes = address.to_v6().to_bytes();
  std::array<std::uint8_t, 16> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return remote_access::IpAddr::v6_bytes(raw);
}

// Binds the listener's callbacks to the access rules. Each one captures its own copy of `access`,
// so none refers to the caller's object.
Senders senders_of(const remote_access::RemoteAccess& access) {
  Senders s;
  s.admit = [access](const asio::ip::address& ip) { return access.admit(ip_of(ip), "Control API"); };
  s.permits = [access](const asio::ip::address& ip) { return access.permits(ip_of(ip)); };
  s.watch = [access](std::function<void()> changed) {
    // The number passed with a change is dropped, since on_list_changed asks about every client
    // anyway.
    return access.watch([changed = std::move(changed)](std::uint64_t) { changed(); });
  };
  s.unwatch = [access](std::uint64_t id) { access.unwatch(id); };
  s.canonical = [](const asio::ip::address& ip) { return remote_access::canonical(ip_of(ip)); };
  return s;
}

std::shared_ptr<Listener> make_listener(ListenerConfig config) { return std::make_shared<Listener>(std::move(config)); }

// Occupies the calling thread for the listener's whole life; cancel_listener from another thread
// ends it.
void run_listener(const std::shared_ptr<Listener>& listener) { listener->run(); }

void cancel_listener(const std::shared_ptr<Listener>& listener) { listener->cancel(); }

}  // namespace ws_api
