#pragma once
// How often a discovery thread sends the stream list: a change marks the list as wanted, and
// it is built and sent when at least `every` has passed since the last one (at once after a
// quiet spell). A burst of changes then costs one list per period instead of one per change,
// so a thread that reads announcements spends per datagram what parsing it costs, whatever
// the size of the list. Owned by one thread; the steady clock, not the store's.

#include <chrono>
#include <optional>

namespace aoip::ip::discovery {

inline constexpr std::chrono::milliseconds kListEvery{200};

class ListPacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit ListPacer(std::chrono::milliseconds every = kListEvery) : every_(every) {}

  void changed() { pending_ = true; }
  bool pending() const { return pending_; }
  // Whether the list is to be sent now.
  bool due(Instant now) const { return pending_ && (!sent_once_ || now - last_ >= every_); }
  // How long until it is due: none when nothing changed, zero when due.
  std::optional<std::chrono::milliseconds> wait(Instant now) const {
    if (!pending_) return std::nullopt;
    if (!sent_once_ || now - last_ >= every_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(last_ + every_ - now);
  }
  void sent(Instant now) {
    pending_ = false;
    sent_once_ = true;
    last_ = now;
  }

 private:
  std::chrono::milliseconds every_;
  bool pending_ = false;
  bool sent_once_ = false;
  Instant last_{};
};

}  // namespace aoip::ip::discovery
