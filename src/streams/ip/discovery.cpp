/*
 * Runs every discovery role in its own thread per interface and ends them together through one
 * shared flag. start() stops what ran before, picks the interfaces, clears the store of vanished
 * ones and launches the roles, each with shared ownership of store and flag. The handles become
 * the object's state only once the last thread has started, so a partial set is never held. stop()
 * takes the set out and joins it under the same lock.
 */
#include "streams/ip/discovery.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "streams/ip/events.hpp"
#include "streams/ip/mdns.hpp"
#include "streams/ip/livewire_discovery.hpp"
#include "streams/ip/sap.hpp"
#include "streams/net.hpp"

namespace aoip::ip::discovery {

nlohmann::ordered_json to_json(const IfaceInfo& iface) { return {{"name", iface.name}, {"ip", iface.ip}}; }

std::vector<Role> roles() {
  return {
      {"ip-sap", [](LoopInputs in) { sap_loop(in.address, in.nic, in.store, in.running, in.events); }},
      {"ip-dante", [](LoopInputs in) { libdante_poll_loop(in.address, in.nic, in.store, in.running, in.events); }},
      {"ip-livewire-advd", [](LoopInputs in) { livewire_loop(in.address, in.nic, in.store, in.running, in.events); }},
      {"ip-livewire-lwrp", [](LoopInputs in) { livewire_lwrp_loop(in.nic, in.store, in.running, in.events); }},
  };
}

// An empty role table selects the default roles, so passing one does not mean "start nothing".
IpState::IpState(Clock clock, InterfaceList interfaces, std::vector<Role> roles_table)
    : store_(std::make_shared<Store>(std::move(clock))),
      interfaces_(interfaces ? std::move(interfaces) : InterfaceList(aoip::net::interfaces_named)),
      roles_(roles_table.empty() ? roles() : std::move(roles_table)) {}

IpState::~IpState() { stop(); }

bool IpState::running() const {
  std::lock_guard lock(threads_mutex_);
  return threads_.has_value();
}

namespace {

void join_all(Threads& t) {
  // Must precede the first join, or the join would wait on a loop that was never told to end. All
  // threads see it at once and wind down in parallel.
  t.running->store(false);
  for (auto& h : t.handles)
    if (h.joinable()) h.join();
  // The one-shot workers are not joined; this only waits for one that is writing its result.
  settle_workers();
}

}  // namespace

std::expected<void, std::string> IpState::start(app::EventSink* events, const std::vector<std::string>& names,
                                                app::MainLoop* loop) {
  // Called before the lock below, as stop() takes the same non-recursive mutex. It also has to
  // precede the replacement of stream_events_, to which the old threads hold a plain pointer.
  stop();
  if (events && loop) {
    stream_events_ = std::make_shared<LatestStreamEvents>(*events, *loop);
    events = stream_events_.get();
  }
  std::vector<::net::Interface> kept;
  for (auto& i : interfaces_())
    if (names.empty() || std::find(names.begin(), names.end(), i.name) != names.end()) kept.push_back(std::move(i));

  std::set<std::string, std::less<>> nic_names;
  for (const auto& i : kept) nic_names.insert(i.name);
  // The set holds only the chosen interfaces: with names {"eth0"}, entries of "eth1" count as
  // vanished even if that interface still exists.
  if (store_->remove_vanished_nics(nic_names)) push_streams(events, store_->all());

  std::lock_guard lock(threads_mutex_);
  Threads t{std::make_shared<std::atomic<bool>>(true), {}};
  for (const auto& iface : kept) {
    for (const auto& role : roles_) {
      LoopInputs inputs{iface.address, iface.name, store_, t.running, events};
      std::string name = role.role + ":" + iface.name;
      try {
        t.handles.emplace_back([body = role.body, name, inputs = std::move(inputs)]() mutable {
          thread_name::set(name);
          try {
            // An exception leaving a thread's function would terminate the process, so a failing
            // role ends only its own thread.
            body(std::move(inputs));
          } catch (const std::exception& e) {
            logging::get("aoip")->warn("{} ended: {}", name, e.what());
          } catch (...) {
            logging::get("aoip")->warn("{} ended", name);
          }
        });
      } catch (const std::system_error& e) {
        // Destroying a joinable std::thread terminates the process, so the threads already started
        // are joined before t goes away.
        join_all(t);
        return std::unexpected(e.code().message());
      }
    }
  }
  threads_ = std::move(t);
  return {};
}

void IpState::stop() {
  std::lock_guard lock(threads_mutex_);
  if (!threads_) return;
  Threads t = std::move(*threads_);
  // Idle from here on, but the lock is held through the joins, so a concurrent running() waits and
  // then answers false.
  threads_.reset();
  join_all(t);
}

}  // namespace aoip::ip::discovery
