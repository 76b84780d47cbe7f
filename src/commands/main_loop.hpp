#pragma once
// What the back end needs of the application framework's event loop and event channel.
// The GTK implementation lives in shell/; tests provide their own.

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace app {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Any thread, never blocks. Queues the job to run on the main thread, in posting order.
  // Answers false when the loop has ended; the job is then destroyed without running.
  virtual bool post(std::function<void()> job) = 0;
  // Any thread: whether the caller is the main thread.
  virtual bool is_main_thread() const = 0;
};

// Events from the back end to the page. emit() may be called from any thread; the events of
// one sender reach the page in the order sent. Nothing is queued for a page that has not
// subscribed to the name.
class EventSink {
 public:
  struct Event {
    std::string_view name;
    const nlohmann::ordered_json& payload;
  };
  virtual ~EventSink() = default;
  // The payload keeps the key order it was built with (ordered_json).
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // Several events of one sender, in this order, as one delivery where the sink can (the
  // page's sink hands them to the page in one call); the same as emitting each in turn.
  virtual void emit_together(std::span<const Event> events) {
    for (const auto& e : events) emit(e.name, e.payload);
  }
};

inline constexpr std::string_view kDroppedJob = "the main thread dropped the job";

// Runs `job` on the main thread and waits for its result. Called from a worker thread; on
// the main thread itself the job runs at once. When the loop discards the job unrun the
// answer is the error "the main thread dropped the job".
template <class F>
auto on_main_thread(MainLoop& loop, F&& job) -> std::expected<std::invoke_result_t<F>, std::string> {
  using T = std::invoke_result_t<F>;
  if (loop.is_main_thread()) {
    if constexpr (std::is_void_v<T>) {
      job();
      return {};
    } else {
      return job();
    }
  }
  // The promise travels inside the job; when the loop destroys the job unrun, the guard's
  // destructor breaks the promise and the waiter learns that the job was dropped.
  struct Guard {
    std::promise<T> promise;
    bool done = false;
    ~Guard() {
      if (!done) promise.set_exception(std::make_exception_ptr(std::runtime_error("dropped")));
    }
  };
  auto guard = std::make_shared<Guard>();
  auto future = guard->promise.get_future();
  auto task = [guard, fn = std::forward<F>(job)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        guard->promise.set_value();
      } else {
        guard->promise.set_value(fn());
      }
    } catch (...) {
      guard->promise.set_exception(std::current_exception());
    }
    guard->done = true;
  };
  if (!loop.post(std::move(task))) return std::unexpected(std::string(kDroppedJob));
  guard.reset();
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (...) {
    return std::unexpected(std::string(kDroppedJob));
  }
}

}  // namespace app
