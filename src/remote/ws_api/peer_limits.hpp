#pragma once
// What the Control API holds per peer address across its connections and listeners: the
// HTTP upgrades in flight (in all and per address) and the refused "auth" requests, so that
// neither opening many half-finished connections nor reconnecting after every few wrong
// tokens gets round the limits that one connection has.
//
// Threads: every call may come from any listener thread; one mutex guards both tables and
// is held only for a lookup and a change. A Slot releases its place on destruction, on
// whichever thread drops it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "remote/remote_access.hpp"

namespace ws_api {

struct PeerBounds {
  std::size_t max_handshakes = 16;         // HTTP upgrades in flight, all peers together
  std::size_t max_handshakes_per_peer = 4;  // … from one address
  std::chrono::milliseconds auth_delay{1'000};  // each refused "auth" from the fourth on
  unsigned auth_free_failures = 3;              // refused "auth" answered at once
  unsigned auth_close_failures = 20;            // from this many on, the connection closes after the reply
  std::chrono::milliseconds auth_forget{15 * 60'000};  // a peer's count ends this long after its last failure
  std::size_t auth_table_size = 4096;                  // peers remembered at most; the stalest go first
  std::chrono::milliseconds warn_interval{10'000};     // at most one throttle warning this often
};

class PeerLimits : public std::enable_shared_from_this<PeerLimits> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerLimits(PeerBounds bounds) : bounds_(bounds) {}

  // One HTTP upgrade in flight; its place is given back when the slot is dropped.
  class Slot {
   public:
    Slot(std::shared_ptr<PeerLimits> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    void release() noexcept;

    std::shared_ptr<PeerLimits> owner_;
    std::string key_;
  };

  // A place for one more upgrade from `peer`, or none when the server already has its bound
  // in all or from that address.
  std::optional<Slot> begin_handshake(const remote_access::IpAddr& peer);

  struct Refusal {
    Clock::time_point answer_at;  // when the "authentication failed" reply may go out
    bool close = false;           // close the connection after that reply
    std::optional<std::string> warning;  // a log line to write (rate-limited)
  };
  // One refused "auth" from `peer` at `now`: the first few of a peer are answered at once,
  // every later one waits `auth_delay` after the peer's previous answer on any of its
  // connections, so parallel or repeated connections guess no faster than one.
  Refusal auth_failed(const remote_access::IpAddr& peer, Clock::time_point now);

  std::size_t handshakes_in_flight() const;
  std::size_t peers_remembered() const;

 private:
  struct Failures {
    unsigned count = 0;
    Clock::time_point last{};
    Clock::time_point next_answer{};
  };

  void end_handshake(const std::string& key);
  void make_room(Clock::time_point now);

  const PeerBounds bounds_;
  mutable std::mutex mutex_;
  std::size_t handshakes_ = 0;
  std::unordered_map<std::string, std::size_t> handshakes_by_peer_;
  std::unordered_map<std::string, Failures> failures_;
  std::optional<Clock::time_point> last_warning_;
  unsigned unreported_ = 0;
};

}  // namespace ws_api
