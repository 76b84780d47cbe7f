/*
 * Counts upgrades and refused tokens per peer, with the peer's canonical address as the key. An
 * upgrade is counted when its Slot is handed out and uncounted when the Slot lets go, while
 * refusals stay in a table until they are too old or pushed out. Nothing here waits or logs: the
 * caller gets a time, a close flag and perhaps a warning, and acts on them.
 */
#include "remote/ws_api/peer_limits.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace ws_api {

namespace {

// Unmapping makes an IPv4 peer seen through an IPv6 socket share one count with its plain IPv4
// form.
std::string key_of(const remote_access::IpAddr& peer) { return remote_access::canonical(peer.unmapped()); }

}  // namespace

void PeerLimits::Slot::release() noexcept {
  // The exchange empties the owner, so a second release, or that of a moved-from slot, does
  // nothing.
  if (auto owner = std::exchange(owner_, nullptr)) owner->end_handshake(key_);
}

std::optional<PeerLimits::Slot> PeerLimits::begin_handshake(const remote_access::IpAddr& peer) {
  auto key = key_of(peer);
  {
    std::lock_guard lock(mutex_);
    if (handshakes_ >= bounds_.max_handshakes) return std::nullopt;
    auto& mine = handshakes_by_peer_[key];
    if (mine >= bounds_.max_handshakes_per_peer) return std::nullopt;
    ++mine;
    ++handshakes_;
  }
  return Slot(shared_from_this(), std::move(key));
}

void PeerLimits::end_handshake(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = handshakes_by_peer_.find(key);
  if (it == handshakes_by_peer_.end()) return;
  // Entries at zero are erased, so the table holds only peers with an upgrade in flight.
  if (--it->second == 0) handshakes_by_peer_.erase(it);
  --handshakes_;
}

// Call with the mutex held and auth_table_size at least 1, since a stalest entry must exist to be
// erased.
void PeerLimits::make_room(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& e) { return now - e.second.last >= bounds_.auth_forget; });
  if (failures_.size() < bounds_.auth_table_size) return;
  auto stalest = std::min_element(failures_.begin(), failures_.end(),
                                  [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  failures_.erase(stalest);
}

PeerLimits::Refusal PeerLimits::auth_failed(const remote_access::IpAddr& peer, Clock::time_point now) {
  auto key = key_of(peer);
  std::lock_guard lock(mutex_);
  auto it = failures_.find(key);
  if (it != failures_.end() && now - it->second.last >= bounds_.auth_forget) {
    failures_.erase(it);
    it = failures_.end();
  }
  if (it == failures_.end()) {
    if (failures_.size() >= bounds_.auth_table_size) make_room(now);
    it = failures_.emplace(key, Failures{}).first;
  }
  Failures& f = it->second;
  ++f.count;
  f.last = now;
  Refusal r;
  r.answer_at = now;
  if (f.count > bounds_.auth_free_failures) {
    // With the defaults, five failures at time 0 are answered at 0, 0, 0, 1 s and 2 s: each late
    // answer is placed after the previous one.
    r.answer_at = std::max(now, f.next_answer) + bounds_.auth_delay;
    f.next_answer = r.answer_at;
  }
  r.close = f.count >= bounds_.auth_close_failures;
  // Equality, not "greater than", so a peer is reported once per count, at its fourth failure by
  // default.
  if (f.count == bounds_.auth_free_failures + 1) {
    if (last_warning_ && now - *last_warning_ < bounds_.warn_interval) {
      ++unreported_;
    } else {
      std::string tail = unreported_ == 0 ? std::string()
                                          : fmt::format(" ({} more senders slowed since the last report)", unreported_);
      r.warning = fmt::format("Control API: repeated wrong tokens from {} \u2014 further attempts are slowed{}", key, tail);
      last_warning_ = now;
      unreported_ = 0;
    }
  }
  return r;
}

std::size_t PeerLimits::handshakes_in_flight() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::size_t PeerLimits::peers_remembered() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

}  // namespace ws_api
