#pragma once
// mDNS discovery of Dante devices and RAVENNA sessions: the body of the per-interface
// "ip-dante" thread, which polls the device library's browse (through the bridge) every 1.5 s
// and turns what it lists into store entries, and the two one-shot workers it starts:
//   "dante-query:<address>"  asks a Dante device for its channels, rate and flow address;
//   "rtsp-describe:<key>"    fetches a RAVENNA session's description over RTSP.
//
// Threads and state: the poll thread alone owns its query and describe times, kept only for
// ids the store holds (pruned at every ageing pass). Workers are detached; each job holds a
// claim of its device address or stream id from its scheduling to its end, so one device is
// never queried twice at once and one stream never described twice at once, on however many
// interfaces it is heard. Descriptions run on a process-wide pool of at most
// kDescribeWorkers threads with a queue of kDescribeQueue jobs: a flood of announced sessions
// costs a bounded number of threads, and a session that finds the queue full is tried again
// at a later round. A worker looks at the running flag once its network work is done and
// writes nothing after the discovery threads were stopped; a described session sets its poll
// thread's flag, and the poll thread sends the list at most every 100 ms for all of them.
// Locking: workers hold the worker gate (shared) from that look through their store write
// and push; settle_workers() takes it exclusively. Beneath it only the store's lock and the
// event sink's. The describe pool's lock is taken only to queue and take jobs, never while
// calling out. The poll thread reaches the bridge only by non-waiting attempts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/main_loop.hpp"
#include "net/address.hpp"
#include "streams/dante/bridge.hpp"
#include "streams/inflight.hpp"
#include "streams/ip/rtsp.hpp"
#include "streams/ip/store.hpp"
#include "streams/model.hpp"

namespace aoip::ip::discovery {

// A new Dante ("dante:{address}") or RAVENNA ("ravenna:{name}", or "ravenna:{address}" when
// the name is empty) entry heard on interface `nic`, as mDNS announced it.
model::StreamInfo mdns_stream(model::Protocol protocol, std::string_view name, std::string_view address,
                              std::string_view nic);

// The session name of a RAVENNA service instance: its text before "._rtsp._tcp", or all of it.
std::string_view session_name(std::string_view instance);

// Starts a detached thread named `name` running `body` (an exception it throws is logged);
// throws std::system_error when the system refuses the thread.
using Spawn = std::function<void(const std::string& name, std::function<void()> body)>;
void spawn_detached(const std::string& name, std::function<void()> body);

// Waits until no worker is between its look at the running flag and the end of its push. The
// discovery driver calls it after clearing the flag: once it returns, no worker of that run
// writes to the store or sends an event again.
void settle_workers();

// What one RAVENNA describe worker gets.
struct DescribeJob {
  app::EventSink* events = nullptr;
  std::string host;  // dotted IPv4
  std::uint16_t port = 0;
  std::string session;
  std::string stream_id;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<Store> store;
  rtsp::Subnet allowed;  // the subnet of the interface the session was heard on
  rtsp::Timeouts timeouts;
  // Set when the description was new; the list is then sent by whoever watches the flag. Null:
  // the worker sends the list itself.
  std::shared_ptr<std::atomic<bool>> described;
};
// One DESCRIBE, then the description into the store and the list pushed (or `described` set)
// when it was new.
void describe_worker(DescribeJob job);

inline constexpr std::size_t kDescribeWorkers = 4;
inline constexpr std::size_t kDescribeQueue = 64;

// Describe jobs run by at most `workers` threads at once; up to `queue` jobs wait. Threads are
// started through the given Spawn when a job finds fewer than `workers` running (the first job
// names the thread "rtsp-describe:<session>", and the thread renames itself for each job); a
// thread takes queued jobs until none is left, then ends.
class DescribePool {
 public:
  DescribePool(std::size_t workers, std::size_t queue);
  // Queues the job with the claim of its stream id. False, with nothing queued, when the queue
  // is full. Throws std::system_error when a thread was needed and the system refused it (the
  // job is dropped then).
  bool submit(DescribeJob job, InFlight::Claim claim, const Spawn& spawn);
  std::size_t running() const;
  std::size_t queued() const;

 private:
  struct Item {
    DescribeJob job;
    InFlight::Claim claim;
  };
  struct State {
    mutable std::mutex mutex;
    std::deque<Item> queue;
    std::size_t running = 0;
    std::size_t workers, limit;
  };
  class Lease;
  static void work(const std::shared_ptr<State>& state, Lease& lease, Item item);
  std::shared_ptr<State> state_;
};

// The pool every poll thread describes through.
DescribePool& describe_pool();

// What one Dante device-query worker gets.
struct QueryJob {
  std::string stream_id, name, address, key;
  std::shared_ptr<Store> store;
  std::shared_ptr<std::atomic<bool>> running;
  app::EventSink* events = nullptr;
  dante::Bridge* bridge = nullptr;
  // The subnet of the interface: other devices are asked about the device only when on it.
  std::optional<rtsp::Subnet> allowed;
};
// One device query, then its result into the store and the list pushed when it changed.
void dante_query_worker(QueryJob job);

// The state of one poll thread and its rounds.
class MdnsPoll {
 public:
  MdnsPoll(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
           std::shared_ptr<std::atomic<bool>> running, app::EventSink* events, dante::Bridge& bridge,
           Spawn spawn = spawn_detached);

  // Gives the library about 5 s to collect answers (ten waits of 500 ms while running).
  void warm_up();
  // One round: Dante devices, their queries, RAVENNA sessions, their descriptions, ageing;
  // the list is sent once at its end when anything changed.
  void round();
  // Sends the list when a description arrived since the last look. Called between rounds.
  void push_if_described();
  // How many devices and sessions have query or describe times kept.
  std::size_t bookkeeping() const { return query_times_.size() + describe_times_.size(); }

  const std::string& key() const { return key_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  void push() const;
  void maybe_query_dante(const dante::Device& device);
  void maybe_describe(const std::string& id, const std::string& session, const dante::ServiceInstance& instance,
                      std::uint16_t port);
  void start(const std::string& name, std::function<void()> body);

  std::string nic_, key_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<std::atomic<bool>> running_;
  app::EventSink* events_;
  dante::Bridge& bridge_;
  Spawn spawn_;
  rtsp::Subnet allowed_;
  std::map<std::string, Instant, std::less<>> query_times_;     // by device address
  std::map<std::string, Instant, std::less<>> describe_times_;  // by stream id
  // The RAVENNA ids the last complete listing of this interface gave.
  std::set<std::string, std::less<>> listed_sessions_;
  std::shared_ptr<std::atomic<bool>> described_ = std::make_shared<std::atomic<bool>>(false);
  Instant aged_;
};

// The "ip-dante:<nic>" thread: logs its start, warms up, then runs a round every 1.5 s until
// `running` is cleared (between rounds it looks every 0.1 s at the flag and at descriptions
// that arrived). Never throws.
void libdante_poll_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
                        std::shared_ptr<std::atomic<bool>> running, app::EventSink* events,
                        dante::Bridge& bridge = dante::bridge());

// The stream ids being described now, process-wide.
InFlight& describes_in_flight();

}  // namespace aoip::ip::discovery
