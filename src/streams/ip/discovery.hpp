#pragma once
// The discovery driver: the process-wide discovery state, the stream store and the set of
// per-interface discovery threads. Start-up creates one IpState (idle); the first
// stream_discovery_start starts the threads on every usable interface; the exit handler
// stops them.
//
// Threads: per interface, one thread per role of `roles()`: "ip-sap:<nic>", "ip-dante:<nic>",
// "ip-livewire-advd:<nic>" and "ip-livewire-lwrp:<nic>", and the one-shot workers the
// "ip-dante" threads start (mdns.hpp).
// Every thread polls the shared running flag; clearing it is the only stop signal.
// Locking: the threads lock serialises start and stop and is held across the joins; it is
// never taken by a discovery thread. The store's lock is innermost (store.hpp).

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/main_loop.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"
#include "streams/ip/store.hpp"

namespace aoip::ip::discovery {

// One usable interface as stream_nics answers it.
struct IfaceInfo {
  std::string name;
  std::string ip;  // dotted decimal
};
nlohmann::ordered_json to_json(const IfaceInfo& iface);

// What every per-interface thread receives.
struct LoopInputs {
  ::net::Ipv4 address;
  std::string nic;
  std::shared_ptr<Store> store;
  std::shared_ptr<std::atomic<bool>> running;
  app::EventSink* events;  // the application's event channel; may be null
};

// One kind of per-interface thread: its role (the thread is named "<role>:<nic>") and body.
struct Role {
  std::string role;
  std::function<void(LoopInputs)> body;
};

// The roles started on every interface, in start order.
std::vector<Role> roles();

struct Threads {
  std::shared_ptr<std::atomic<bool>> running;
  std::vector<std::thread> handles;  // in start order
};

class IpState {
 public:
  // Idle: an empty store, no threads. Tests may give the store's clock, the interface list and
  // the roles.
  using InterfaceList = std::function<std::vector<::net::Interface>()>;
  explicit IpState(Clock clock = {}, InterfaceList interfaces = {}, std::vector<Role> roles = {});
  // Stops the threads (as stop()).
  ~IpState();
  IpState(const IpState&) = delete;
  IpState& operator=(const IpState&) = delete;

  // Stops an earlier start, drops the entries of interfaces that are gone (pushing the list
  // when any went), then starts the roles on every usable interface (only those named in
  // `names`, when not empty). A thread the system refuses stops everything this call started
  // and answers the system's error text; the state stays idle. With a main loop the stream
  // events go through a LatestStreamEvents over `events` (events.hpp).
  std::expected<void, std::string> start(app::EventSink* events, const std::vector<std::string>& names = {},
                                         app::MainLoop* loop = nullptr);
  // Clears the running flag and joins every thread in start order; nothing when idle.
  void stop();
  // Whether threads are held (started and not stopped).
  bool running() const;
  // The interfaces discovery works on (the system's, unless a test gave its own).
  std::vector<::net::Interface> interfaces() const { return interfaces_(); }

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
  InterfaceList interfaces_;
  std::vector<Role> roles_;
  mutable std::mutex threads_mutex_;
  std::optional<Threads> threads_;
  // The coalescing sink of the latest start; kept while a queued job may still use it.
  std::shared_ptr<app::EventSink> stream_events_;
};

}  // namespace aoip::ip::discovery
