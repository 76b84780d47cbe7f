#pragma once
// A set of keys whose work is in progress (a device address being queried, a stream being
// described), so that one key never has two of them running at once. A claim is a token that
// leaves the set when it is dropped; it may be moved into the thread that does the work.
//
// Locking: one mutex over the set, taken only inside these calls and never while calling
// out, so it is innermost wherever it is used.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace aoip {

class InFlight {
  struct State {
    std::mutex mutex;
    std::set<std::string, std::less<>> keys;
  };

 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

   private:
    friend class InFlight;
    Claim(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->keys.erase(key_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
    std::string key_;
  };

  // The key's claim, or none while another claim of it is held.
  std::optional<Claim> claim(std::string_view key) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys.emplace(key).second) return std::nullopt;
    return Claim(state_, std::string(key));
  }
  bool holds(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_->keys.contains(key);
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys.size();
  }

 private:
  // Shared with the claims, so a claim may outlive the set it came from.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace aoip
