#pragma once
// The two stream events: "ip:streams" with the whole list and "ip:duplicates" with the ids of
// streams that collide on one multicast address of one interface. Called from every discovery
// thread and the driver after the store changed; holds no lock of its own and works only on
// the list it is given, so two calls may interleave (each list is complete).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/main_loop.hpp"
#include "streams/model.hpp"

namespace aoip::ip::discovery {

// Sends "ip:streams" with `list` in its order, then "ip:duplicates". Sending errors are not
// reported (the next change sends everything again). `events` may be null (nothing is sent).
void push_streams(app::EventSink* events, std::vector<model::StreamInfo> list);

// The ids "ip:duplicates" carries for `list`: groups by (destination, nic) over multicast
// destinations ("livewire-dst:" ids left out); a group whose records are not all one stream
// announced by several protocols lists all its ids.
std::vector<std::string> duplicate_ids(const std::vector<model::StreamInfo>& list);

// How often at most "ip:streams" (and "ip:duplicates") reach the page.
inline constexpr std::chrono::milliseconds kListSpacing{250};

// The sink the discovery threads send through: "ip:streams" and "ip:duplicates" are kept as
// the latest of each and handed on by a thread of its own ("ip-events"), at most once per
// `spacing`, and only once the main loop has run past the previous hand-over; other events
// pass straight on. Every "ip:streams" carries the whole list, so a list that a newer one
// overtook while waiting is dropped: a burst of changes (thousands of new streams a second)
// costs the page one list per `spacing` instead of one per change, what waits for the main
// thread is at most one list whatever the rate, and the list's text is made on that thread,
// not on the main thread (the window's sink serializes on the sender's thread). The first
// list after a quiet spell goes at once. emit() may be called from any thread; the
// destructor ends the thread and drops a list still waiting.
class LatestStreamEvents final : public app::EventSink {
 public:
  LatestStreamEvents(app::EventSink& out, app::MainLoop& loop, std::chrono::milliseconds spacing = kListSpacing);
  ~LatestStreamEvents() override;
  LatestStreamEvents(const LatestStreamEvents&) = delete;
  LatestStreamEvents& operator=(const LatestStreamEvents&) = delete;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<nlohmann::ordered_json> streams, duplicates;
    bool in_flight = false;  // the main loop has not yet run past the last hand-over
    bool stopping = false;
  };
  void run();
  app::EventSink& out_;
  app::MainLoop& loop_;
  const std::chrono::milliseconds spacing_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::thread thread_;
};

// The protocol twins of one group as a union-find parent table over its positions.
class TwinSets {
 public:
  explicit TwinSets(std::size_t n);
  // The root of position i; points every visited position at the root on the way.
  std::size_t find(std::size_t i);
  // The root of j becomes the parent of the root of i.
  void join(std::size_t i, std::size_t j);

 private:
  std::vector<std::size_t> parent_;
};

// Joins the records of one group that are one stream announced twice: different protocols
// (never Dante) with equal source, port, channels and rate, or two Livewire records with one
// non-empty source.
TwinSets merge_protocol_twins(const std::vector<const model::StreamInfo*>& group);

}  // namespace aoip::ip::discovery
