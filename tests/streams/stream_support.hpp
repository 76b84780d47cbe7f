/*
 * Code under test emits into a RecordingEvents, from its own threads if it likes, while the test
 * blocks in wait_for or reads back with sent, count and last. One mutex guards the list of events,
 * and an emit wakes the waiters so that they look at the newest payload again. ManualClock gives
 * out callables that read one shared tick count, so a step made with advance is seen by whoever
 * holds one.
 */
#pragma once
// What the stream tests share: an event sink that keeps what it was sent, a clock the test
// moves by hand, and records built in one line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/main_loop.hpp"
#include "streams/model.hpp"

namespace stream_test {

class RecordingEvents : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // The round trip through text turns the ordered payload into plain json, so comparisons in
    // tests do not depend on key order. The name is copied because a string_view need not outlive
    // the call.
    sent_.emplace_back(std::string(name), nlohmann::json::parse(payload.dump()));
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, nlohmann::json>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sent_.begin(), sent_.end(), [&](auto& e) { return e.first == name; }));
  }
  // The latest payload of `name`, or null.
  nlohmann::json last(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
  // Waits until the latest payload of `name` satisfies `ok`.
  bool wait_for(std::string_view name, const std::function<bool(const nlohmann::json&)>& ok,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // An event recorded before the call counts, but a match that a later payload of the same name
    // has replaced does not. `ok` runs with the mutex held, so it must not call back into this
    // object.
    return cv_.wait_for(lock, timeout, [&] {
      for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
        if (it->first == name) return ok(it->second);
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> sent_;
};

// A monotonic clock that moves only when the test says so.
struct ManualClock {
  // Shared, so a callable from clock() stays valid and in step even after this struct is gone.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// The name starts out equal to the id; a test that cares about names sets it afterwards.
inline aoip::model::StreamInfo stream(std::string id, aoip::model::Protocol p = aoip::model::Protocol::aes67,
                                      std::string destination = "", std::string nic = "", std::string source = "",
                                      std::uint16_t port = 0, std::uint16_t channels = 0, std::uint32_t rate = 0) {
  aoip::model::StreamInfo s;
  s.id = std::move(id);
  s.protocol = p;
  s.name = s.id;
  s.destination = std::move(destination);
  s.nic = std::move(nic);
  s.source = std::move(source);
  s.port = port;
  s.channels = channels;
  s.sample_rate = rate;
  return s;
}

inline std::vector<std::string> ids_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.at("id").get<std::string>());
  return out;
}

}  // namespace stream_test
