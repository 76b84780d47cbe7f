/*
 * Runs the OSC remote on one UDP socket. receive_loop admits a sender, decodes the datagram and
 * has execute carry out each message; feedback_loop calls tick, which steps holds and sends
 * changed values to subscribers and targets. Both paths share the hold, the echo holds, the
 * subscriptions and the meter data, each under its own mutex. No two of these mutexes are held
 * together, and sends and calls into control happen after the lock is released. A slow serial
 * lookup for /info moves to a detached worker so that receiving goes on.
 */
#include "remote/osc/osc_inner.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"
#include "remote/osc/osc_settings.hpp"

namespace osc {

namespace {

auto log() { return logging::get("osc"); }

// Casting a double outside the int64 range is undefined, so values at or beyond 2^63 in either
// direction saturate. NaN is not tested here: parse has already refused non-finite numbers.
std::int64_t seconds_to_ms(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// Names the echo hold that covers an address. Both volume addresses share a key because one volume
// feeds them both; nullptr means a change is sent regardless of holds. The strings must match
// those execute passes to hold_echo.
const char* key_of(std::string_view address) {
  if (address == "/time") return "time";
  if (address == "/master/volume" || address == "/master/volume/db") return "volume";
  return nullptr;
}

}  // namespace

// ── socket addresses ──

SocketAddr SocketAddr::from(const sockaddr* address, socklen_t length) {
  SocketAddr a;
  // The cap keeps the copy inside storage when the given length is larger.
  a.length = std::min<socklen_t>(length, sizeof a.storage);
  std::memcpy(&a.storage, address, a.length);
  return a;
}

SocketAddr SocketAddr::v4(std::uint32_t host_order, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host_order);
  in.sin_port = htons(port);
  return from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

// An address that cannot be converted becomes a default IpAddr, not an error.
remote_access::IpAddr SocketAddr::ip() const {
  return remote_access::IpAddr::from_sockaddr(get()).value_or(remote_access::IpAddr{});
}

std::uint16_t SocketAddr::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

SocketAddr SocketAddr::with_port(std::uint16_t port) const {
  // Works on a copy; a family other than IPv4 or IPv6 comes back unchanged.
  SocketAddr a = *this;
  if (a.storage.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  if (a.storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  return a;
}

std::string SocketAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (storage.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // The brackets keep the port apart from the colons of the IPv6 address.
    return fmt::format("[{}]:{}", buf, port());
  }
  return "?";
}

// Compares the meaningful fields instead of raw storage, so padding bytes cannot make equal
// addresses differ. For IPv6, flow info and scope count as well. Addresses of other families never
// compare equal, not even to themselves.
bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.storage.ss_family != b.storage.ss_family) return false;
  if (a.storage.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  if (a.storage.ss_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 && x->sin6_port == y->sin6_port &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return false;
}

// ── subscriptions ──

SubscribeResult Subscriptions::subscribe(const SocketAddr& address, SubscriptionKind kind, TimePoint now) {
  // Lapsed entries go first: they free their places, and a subscriber returning after its deadline
  // counts as added, not renewed, which decides whether it is sent the full state again.
  expire(now);
  auto deadline = now + kSubscriptionLife;
  // One entry per address holds both deadlines. An address already listed can therefore renew, or
  // add the other kind, even when the table is full.
  for (auto& e : entries_) {
    if (!(e.address == address)) continue;
    auto& slot = kind == SubscriptionKind::state ? e.state_until : e.meters_until;
    bool was = slot.has_value();
    slot = deadline;
    return was ? SubscribeResult::renewed : SubscribeResult::added;
  }
  if (entries_.size() >= kMaxSubscribers) return SubscribeResult::full;
  Subscriber s{address, std::nullopt, std::nullopt};
  (kind == SubscriptionKind::state ? s.state_until : s.meters_until) = deadline;
  entries_.push_back(s);
  return SubscribeResult::added;
}

void Subscriptions::unsubscribe(const SocketAddr& address) {
  // Ends both kinds at once, since they share the entry.
  std::erase_if(entries_, [&](const Subscriber& e) { return e.address == address; });
}

void Subscriptions::expire(TimePoint now) {
  for (auto& e : entries_) {
    // A deadline equal to now has already lapsed. The entry itself stays until both kinds are
    // gone.
    if (e.state_until && *e.state_until <= now) e.state_until.reset();
    if (e.meters_until && *e.meters_until <= now) e.meters_until.reset();
  }
  std::erase_if(entries_, [](const Subscriber& e) { return !e.state_until && !e.meters_until; });
}

// ── the shared record ──

Inner::Inner(base::UniqueFd socket_fd, PlayerControl& control_, remote_access::RemoteAccess access_,
             std::vector<std::string> targets_, SerialSource serial_, Clock clock_)
    : socket(std::move(socket_fd)),
      control(control_),
      access(std::move(access_)),
      serial(std::move(serial_)),
      clock(std::move(clock_)),
      targets(std::move(targets_)) {
  // Records the starting generation so that the first tick does not take the initial allow list
  // for a change.
  generation.store(access.generation());
}

// pack may spread the messages over several datagrams. A failed send is logged and the rest are
// still tried; nothing is reported to the caller.
void Inner::send_messages(const SocketAddr& to, std::span<const Message> messages) {
  for (const auto& datagram : pack(messages)) {
    if (::sendto(socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.length) < 0)
      log()->debug("osc: could not send to {}: {}", to.text(), std::strerror(errno));
  }
}

// The direction is copied out first so that control.view() runs without hold_mutex.
ValueMap Inner::state() {
  int direction = 0;
  {
    std::lock_guard lock(hold_mutex);
    if (hold) direction = hold->direction;
  }
  return state_map(control.view(), direction);
}

void Inner::send_full_state(const SocketAddr& to) {
  std::vector<Message> out;
  for (auto& [address, value] : state()) out.push_back(message(address, value));
  send_messages(to, out);
}

void Inner::answer(const SocketAddr& to, std::string_view address) {
  ValueMap map;
  if (is_meter_address(address)) {
    MeterView view;
    {
      std::lock_guard lock(meters_mutex);
      // Uses the view tick stored last. Calling take_meters here would start a new measuring
      // interval and take readings away from the feedback.
      view = meters;
    }
    map = meter_state(view);
  } else {
    map = state();
  }
  auto it = map.find(std::string(address));
  // Every address parse can turn into a query is in one of the two maps, so this is reached only
  // if the table and the maps drift apart.
  if (it == map.end()) {
    log()->debug("osc: nothing to answer for {}", address);
    return;
  }
  Message m = message(it->first, it->second);
  send_messages(to, std::span(&m, 1));
}

// Keyed by IP address without the port, so the hold covers every recipient on the sender's host,
// even when it listens on another port. Each further message of the same kind pushes the end back.
void Inner::hold_echo(const remote_access::IpAddr& ip, const std::string& key, TimePoint now) {
  std::lock_guard lock(echo_mutex);
  echo_holds[{remote_access::canonical(ip), key}] = now + kEchoHold;
}

// The first skip of ten seconds happens at once and tick makes the following ones. A new hold
// replaces a running one, so pressing forward during a rewind turns it round.
void Inner::start_hold(std::int8_t direction, TimePoint now) {
  {
    std::lock_guard lock(hold_mutex);
    hold = Hold{direction, now + kHoldStep, now + kHoldLength};
  }
  control.skip_ms(direction * 10000);
}

void Inner::end_hold(std::int8_t direction) {
  std::lock_guard lock(hold_mutex);
  // Direction 0 ends whichever hold is running. Otherwise only a matching one ends, so a late
  // "/rewind 0" does not cut off a forward hold that has replaced it.
  if (hold && (direction == 0 || hold->direction == direction)) hold.reset();
}

void Inner::subscribe(const SocketAddr& from, const Command& c, SubscriptionKind kind, TimePoint now) {
  // Without a port argument, feedback goes back to the port the request came from.
  SocketAddr address = from.with_port(c.port.value_or(from.port()));
  SubscribeResult result;
  {
    std::lock_guard lock(subscriptions_mutex);
    result = subscriptions.subscribe(address, kind, now);
  }
  if (result == SubscribeResult::full) {
    log()->warn("osc: {} cannot subscribe \u2014 all {} places are taken", address.text(), kMaxSubscribers);
  } else if (result == SubscribeResult::added) {
    if (kind == SubscriptionKind::state) {
      // Only a new subscription gets the full state; a renewal has been receiving changes all
      // along. subscriptions_mutex is already released here.
      send_full_state(address);
    } else {
      std::lock_guard lock(sent_meters_mutex);
      // With sent_meters empty, the next comparison in tick reports all five meter values as
      // changed, for every meter subscriber.
      sent_meters.clear();
    }
  }
}

void Inner::handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from) {
  auto decoded = decode_packet(datagram);
  if (!decoded) {
    log()->debug("osc: undecodable datagram from {}: {}", from.text(), decoded.error());
    return;
  }
  walk(*decoded, from);
}

// Messages run in the order decoded, so a later one sees the effect of those before it on the hold
// and the subscriptions.
void Inner::walk(std::span<const Message> messages, const SocketAddr& from) {
  for (const auto& m : messages) execute(m, from);
}

void Inner::execute(const Message& m, const SocketAddr& from) {
  auto command = parse(m);
  if (!command) {
    log()->debug("osc: no such address {} (from {})", m.address, from.text());
    return;
  }
  const Command& c = *command;
  if (c.kind == Command::Kind::ignore) return;
  if (c.kind == Command::Kind::query) return answer(from, c.address);
  // Read once per message, so all deadlines set by one command share the same start.
  auto now = clock();
  switch (c.action) {
    case Action::play: control.play(); break;
    case Action::pause: control.pause(); break;
    case Action::stop:
      // The hold ends before the stop; left running, it would go on skipping in later ticks.
      end_hold(0);
      control.stop();
      break;
    case Action::time:
      // While the hold lasts, the sender is not fed back /time values that would fight the control
      // being moved.
      hold_echo(from.ip(), "time", now);
      control.seek_ms(seconds_to_ms(c.value));
      break;
    case Action::rewind:
    case Action::forward: {
      std::int8_t d = c.action == Action::rewind ? -1 : 1;
      // Non-zero is a press and starts or restarts the hold; 0 is the release.
      if (c.value != 0.0) start_hold(d, now);
      else end_hold(d);
      break;
    }
    case Action::volume:
    case Action::volume_db: {
      std::optional<double> db = c.action == Action::volume ? fader_to_db(c.value) : std::optional<double>(c.value);
      control.set_volume(db_to_percent(db));
      hold_echo(from.ip(), "volume", now);
      // Above full volume the player stops at 100 %: the sender learns the limit at once.
      if (db && *db > 0.01) answer(from, c.address);
      break;
    }
    case Action::mute: control.set_mute(c.value != 0.0); break;
    case Action::mute_toggle: control.set_mute(!control.view().muted); break;
    case Action::repeat: control.set_loop(c.value != 0.0); break;
    case Action::repeat_toggle: control.set_loop(!control.view().loop); break;
    case Action::fullscreen_toggle: control.set_fullscreen(!control.view().fullscreen); break;
    case Action::frame: control.step_frame(); break;
    case Action::meter_reset: control.reset_meters(); break;
    case Action::load:
      if (auto loaded = control.load_file(c.path, c.autoplay); !loaded)
        log()->warn("osc: /load {}: {}", c.path, loaded.error());
      break;
    case Action::info: info(from); break;
    case Action::subscribe: subscribe(from, c, SubscriptionKind::state, now); break;
    case Action::subscribe_meters: subscribe(from, c, SubscriptionKind::meters, now); break;
    case Action::unsubscribe: {
      std::lock_guard lock(subscriptions_mutex);
      // Builds the address the same way subscribe does: a client that subscribed with a port must
      // give that port again or send from it.
      subscriptions.unsubscribe(from.with_port(c.port.value_or(from.port())));
      break;
    }
    case Action::refresh: send_full_state(from); break;
  }
}

// ── "/info" ──

void Inner::send_info(const SocketAddr& to, const std::string& serial_text) {
  Message m{"/info", {std::string(kInfoProduct), std::string(kInfoVersion), serial_text}};
  // A failed send of this reply is dropped without a log.
  for (const auto& datagram : pack(std::span(&m, 1)))
    (void)::sendto(socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.length);
}

void Inner::info(const SocketAddr& to) {
  // Quick path: a serial that is already known is sent from the receiving thread, with no queue or
  // worker.
  if (serial.known)
    if (auto known = serial.known()) return send_info(to, *known);
  // The serial is not known yet: the asker waits on the one worker, which computes it once
  // and then answers everyone queued. The queue is small; a flood of askers is dropped.
  std::lock_guard lock(info_mutex_);
  if (info_queue_.size() >= kInfoQueue) {
    log()->debug("osc: /info from {} dropped: too many waiting", to.text());
    return;
  }
  info_queue_.push_back(to);
  if (info_running_) return;
  try {
    // The captured shared_ptr keeps this object alive for the detached thread, so Inner must be
    // owned by a shared_ptr.
    std::thread([self = shared_from_this()] { self->info_worker(); }).detach();
    // Setting the flag after the thread has started is sound because info_mutex_ is still held:
    // the worker needs it before it can clear the flag.
    info_running_ = true;
  } catch (const std::system_error& e) {
    // No worker will come for those waiting, so they are dropped; the next asker tries to start
    // one again.
    info_queue_.clear();
    log()->warn("osc: /info not answered: {}", e.what());
  }
}

void Inner::info_worker() {
  thread_name::set("osc-info");
  // Runs without the lock, so askers can keep queueing while the serial is computed.
  std::string serial_text = serial.compute ? serial.compute() : std::string();
  for (;;) {
    SocketAddr to;
    {
      std::lock_guard lock(info_mutex_);
      // The empty check and the cleared flag share one lock. An asker arriving afterwards sees no
      // running worker and starts a new one, so nobody is left waiting in the queue.
      if (info_queue_.empty()) {
        info_running_ = false;
        return;
      }
      to = info_queue_.front();
      info_queue_.pop_front();
    }
    send_info(to, serial_text);
  }
}

// ── the receive loop ──

void Inner::receive_loop() {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  while (!stop.load()) {
    sockaddr_storage from{};
    // recvfrom overwrites the length with the sender's, so it has to be reset every round.
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      int err = errno;
      // The time-out, and the report that an earlier datagram was refused by its receiver.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED) continue;
      log()->warn("osc: receive error: {}", std::strerror(err));
      // The pause keeps a lasting socket error from spinning the loop and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    SocketAddr sender = SocketAddr::from(reinterpret_cast<sockaddr*>(&from), from_len);
    // Checked before decoding, so bytes from a sender that is not admitted are never parsed.
    if (!access.admit(sender.ip(), "OSC")) continue;
    handle_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)), sender);
  }
}

// ── feedback ──

std::expected<SocketAddr, std::string> resolve_target(const std::string& raw) {
  // The splitting below relies on this check: it does not test whether the separator was found.
  if (auto checked = check_target(raw); !checked) return std::unexpected(checked.error());
  std::string t(text::trim(raw));
  std::string host, port;
  // "[::1]:9000" gives host "::1" and port "9000"; without brackets the last colon separates the
  // two.
  if (t.front() == '[') {
    auto close = t.find("]:");
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    auto colon = t.rfind(':');
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  // getaddrinfo is given plain digits, so a leading plus sign is removed.
  if (!port.empty() && port.front() == '+') port.erase(0, 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (rc != 0) return std::unexpected(fmt::format("{}: {}", t, ::gai_strerror(rc)));
  const addrinfo* chosen = nullptr;
  // The first IPv4 address wins; the first IPv6 address is used only if there is none.
  for (const addrinfo* it = result; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      chosen = it;
      break;
    }
    if (!chosen && it->ai_family == AF_INET6) chosen = it;
  }
  std::expected<SocketAddr, std::string> out = std::unexpected(fmt::format("{}: no address", t));
  // Copied before freeaddrinfo, because chosen points into the list being freed.
  if (chosen) out = SocketAddr::from(chosen->ai_addr, chosen->ai_addrlen);
  ::freeaddrinfo(result);
  return out;
}

void Inner::tick(TimePoint now) {
  // 1. The rewind/forward hold steps every 400 ms until it ends by itself.
  std::int8_t step = 0;
  {
    std::lock_guard lock(hold_mutex);
    if (hold) {
      // Tested before the next step, so a hold that has reached its end makes no further skip.
      if (now >= hold->until) {
        hold.reset();
      } else if (now >= hold->next) {
        // Counted from now and not from the planned time, so a late tick does not cause a burst of
        // catch-up skips.
        hold->next = now + kHoldStep;
        step = hold->direction;
      }
    }
  }
  if (step != 0) control.skip_ms(step * 10000);

  // 2. Targets, resolved again only when they changed.
  if (targets_changed.exchange(false)) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(targets_mutex);
      texts = targets;
    }
    std::vector<SocketAddr> fresh;
    for (const auto& t : texts) {
      // Name lookup can block, so it runs without a lock. A target that fails is left out until
      // the targets change again.
      auto resolved_target = resolve_target(t);
      if (resolved_target) fresh.push_back(*resolved_target);
      else log()->warn("osc: feedback target {}", resolved_target.error());
    }
    std::vector<SocketAddr> added;
    {
      std::lock_guard lock(resolved_mutex);
      // Only addresses that were not resolved before get the full state; unchanged targets just go
      // on receiving changes.
      for (const auto& a : fresh)
        if (std::find(resolved.begin(), resolved.end(), a) == resolved.end() &&
            std::find(added.begin(), added.end(), a) == added.end())
          added.push_back(a);
      resolved = fresh;
    }
    for (const auto& a : added) send_full_state(a);
  }

  // 3. The state map.
  ValueMap current = state();

  // 4. Echo holds that ended settle with the current values of their addresses.
  struct Settle {
    std::string ip;
    std::vector<Message> values;
  };
  std::vector<Settle> settles;
  std::map<std::pair<std::string, std::string>, TimePoint> holds;
  {
    std::lock_guard lock(echo_mutex);
    for (auto it = echo_holds.begin(); it != echo_holds.end();) {
      // Holds that have ended are erased before the copy into holds, so they no longer suppress
      // anything in this tick. The settle is needed because step 5 recorded the changes as sent
      // while this host was skipped; without it the host could keep an old value.
      if (it->second > now) {
        ++it;
        continue;
      }
      Settle s{it->first.first, {}};
      for (const char* a : it->first.second == "time" ? std::vector<const char*>{"/time"}
                                                      : std::vector<const char*>{"/master/volume", "/master/volume/db"})
        if (auto v = current.find(a); v != current.end()) s.values.push_back(message(v->first, v->second));
      settles.push_back(std::move(s));
      it = echo_holds.erase(it);
    }
    holds = echo_holds;
  }

  // 5. Changes against what the last tick computed (one map for every recipient).
  std::vector<Message> changes;
  {
    std::lock_guard lock(sent_state_mutex);
    for (const auto& [address, value] : current) {
      auto old = sent_state.find(address);
      // Differences are judged on the reported values: /time counts whole seconds, so it is a
      // change when the second turns, not on every tick.
      if (old == sent_state.end() || !(old->second == value)) changes.push_back(message(address, value));
    }
    sent_state = current;
  }

  // 6. Has the allow list changed since the last tick?
  std::uint64_t g = access.generation();
  // exchange returns the generation seen last time, so each change is acted on once.
  bool list_changed = generation.exchange(g) != g;

  // 7. Subscribers: lapse, drop the no longer allowed, take the two lists.
  std::vector<SocketAddr> state_subs, meter_subs;
  {
    std::lock_guard lock(subscriptions_mutex);
    // Expiry comes first, so lapsed subscribers are neither checked nor sent anything.
    subscriptions.expire(now);
    if (list_changed) {
      std::erase_if(subscriptions.entries(), [&](const Subscriber& e) {
        if (access.permits(e.address.ip())) return false;
        log()->warn("osc: {} is no longer an allowed sender \u2014 its subscription ended",
                    remote_access::canonical(e.address.ip()));
        return true;
      });
    }
    for (const auto& e : subscriptions.entries()) {
      if (e.state_until) state_subs.push_back(e.address);
      if (e.meters_until) meter_subs.push_back(e.address);
    }
  }

  // 8. Recipients: subscribers, then targets not already among them.
  std::vector<SocketAddr> recipients = state_subs;
  {
    std::lock_guard lock(resolved_mutex);
    for (const auto& a : resolved)
      if (std::find(recipients.begin(), recipients.end(), a) == recipients.end()) recipients.push_back(a);
  }

  // 9. Each recipient's messages: changes not held for its address, then its settles.
  std::vector<std::pair<SocketAddr, std::vector<Message>>> outgoing;
  for (const auto& r : recipients) {
    std::string ip = remote_access::canonical(r.ip());
    std::vector<Message> out;
    for (const auto& m : changes) {
      const char* key = key_of(m.address);
      // A host that has just sent /time is spared /time itself but still gets /time/str and
      // /remaining, which have no key.
      if (key && holds.contains({ip, key})) continue;
      out.push_back(m);
    }
    for (const auto& s : settles) {
      if (s.ip != ip) continue;
      for (const auto& m : s.values) {
        // If the value also changed in this very tick, the change is already in out and the settle
        // would repeat it.
        bool present = std::any_of(out.begin(), out.end(), [&](const Message& o) { return o.address == m.address; });
        if (!present) out.push_back(m);
      }
    }
    if (!out.empty()) outgoing.emplace_back(r, std::move(out));
  }
  // Sending starts once all lists are complete, with no lock held.
  for (const auto& [to, messages] : outgoing) send_messages(to, messages);

  // 10. The meter view since the previous take, kept for the meter answers.
  MeterView view = control.take_meters();
  {
    std::lock_guard lock(meters_mutex);
    meters = view;
  }

  // 11. Changed meter values to the meter subscribers.
  std::vector<Message> meter_changes;
  {
    std::lock_guard lock(sent_meters_mutex);
    if (meter_subs.empty()) {
      // Forgetting the sent values while nobody listens makes the next subscriber's first
      // comparison report all five.
      sent_meters.clear();
    } else {
      ValueMap map = meter_state(view);
      for (const auto& [address, value] : map) {
        auto old = sent_meters.find(address);
        if (old == sent_meters.end() || !(old->second == value)) meter_changes.push_back(message(address, value));
      }
      sent_meters = std::move(map);
    }
  }
  if (!meter_changes.empty())
    for (const auto& to : meter_subs) send_messages(to, meter_changes);
}

void Inner::feedback_loop() {
  while (!stop.load()) {
    // The pause follows the work, so the real period is kTick plus the time tick takes, and a stop
    // request is noticed after at most one such round.
    std::this_thread::sleep_for(kTick);
    tick(clock());
  }
}

}  // namespace osc
