#pragma once
// The bridge to the device library (ruvo) on behalf of the stream side: one library context
// with one browse per interface, made on first use, tried again 30 s after a failure, and
// released all together at exit. The mDNS poll threads list what the library found through
// it; the Dante device queries open devices on the same contexts.
//
// The interface key is the interface address as dotted text (192.168.1.20); the same text is
// handed to the library as its interface.
//
// Locking, outer to inner: CTXS (the contexts, the shut-down mark) before RETRY_AT (the last
// failed start per key); INFLIGHT (the device addresses being queried) is innermost. The poll
// threads take CTXS only by a non-waiting attempt (busy: the step gives nothing this time) and
// hold it while a listing is copied; a device query takes it waiting, only to find its context
// and claim its address; shutdown_all takes it waiting and holds it throughout.
//
// Ownership: a context and its browse are released by their last owner. The map holds one
// reference, a running device query another, so shutdown_all can keep its 2 s bound: a
// context still used by a query that did not finish in time goes when that query lets go
// of it, never under it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streams/inflight.hpp"

struct ruvo_context;
struct ruvo_browse;

namespace aoip::dante {

// The DNS-SD service types every context browses for, in the order they are added. The poll
// loop lists the first two (RAVENNA sessions); the rest are only asked for.
inline constexpr std::array<std::string_view, 5> kServiceTypes = {
    "_ravenna_session._sub._rtsp._tcp.local.", "_ravenna._sub._rtsp._tcp.local.", "_ravenna._sub._http._tcp.local.",
    "_http._tcp.local.", "_https._tcp.local."};
inline constexpr std::size_t kListedServiceTypes = 2;

// A context's retry after a failed start.
inline constexpr auto kRetryAfter = std::chrono::seconds(30);
// How long shutdown_all waits for running device queries.
inline constexpr auto kShutdownBound = std::chrono::seconds(2);

// A Dante device as the browse lists it.
struct Device {
  std::string name;     // as announced (UTF-8, ill-formed bytes replaced)
  std::string address;  // dotted IPv4
  friend bool operator==(const Device&, const Device&) = default;
};

// One instance of an added service type.
struct ServiceInstance {
  std::string instance;  // the full instance name
  std::string address;   // dotted IPv4, "0.0.0.0" while the library has none
  std::string txt;       // the first key=value pair of its TXT record, or ""
  std::uint16_t port = 0;
  friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
};

// One interface's context and its browse; the last owner stops the browse and destroys the
// context.
class Context {
 public:
  Context(ruvo_context* context, ruvo_browse* browse) : context_(context), browse_(browse) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ruvo_context* context() const { return context_; }
  ruvo_browse* browse() const { return browse_; }

 private:
  ruvo_context* context_;
  ruvo_browse* browse_;
};

// What a device query holds while it runs: its interface's context and the claim of the
// device's address.
struct Lease {
  std::shared_ptr<Context> context;
  InFlight::Claim claim;
};

class Bridge {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The process has one (bridge()); tests make their own with a clock they move.
  explicit Bridge(Clock clock = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits up to `time` for the browse to gather answers (the library's wait with no device
  // minimum). Returns at once when CTXS is busy or the interface has no working context.
  void warm_up(std::string_view key, std::chrono::milliseconds time);
  // The devices of the interface's browse that have an address; empty on any failure.
  std::vector<Device> list_dante_devices(std::string_view key);
  // The instances of one added service type; empty on any failure.
  std::vector<ServiceInstance> list_services(std::string_view key, std::string_view type);
  // The same, with nothing (rather than an empty list) when CTXS was busy, the interface has
  // no working context or the listing failed: only a list that was read says what is gone.
  std::optional<std::vector<ServiceInstance>> try_list_services(std::string_view key, std::string_view type);

  // For a device query of `address`: the interface's context (made when needed) and the
  // address's claim. None when there is no working context, the bridge was shut down, or a
  // query of that address is running already.
  std::optional<Lease> begin_query(std::string_view key, std::string_view address);
  // Whether a query of `address` is running.
  bool query_running(std::string_view address) const { return inflight_.holds(address); }
  // How many device queries run.
  std::size_t queries_running() const { return inflight_.size(); }
  // Whether the interface has a working context (made or not by this call: nothing is tried).
  bool has_context(std::string_view key);

  // At exit: waits up to `bound` (kShutdownBound) for running device queries (a warning names
  // those still running after it), then drops every context. After it nothing makes a new
  // context.
  void shutdown_all(std::chrono::milliseconds bound = kShutdownBound);

 private:
  using Contexts = std::map<std::string, std::shared_ptr<Context>, std::less<>>;
  // The key's context, made when needed (and not tried again within kRetryAfter of a failure).
  // The caller holds ctxs_mutex_.
  std::shared_ptr<Context> ensure(std::string_view key);

  Clock clock_;
  std::mutex ctxs_mutex_;  // CTXS
  Contexts contexts_;
  bool closed_ = false;
  std::mutex retry_mutex_;  // RETRY_AT
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> retry_at_;
  InFlight inflight_;  // INFLIGHT
};

// The process's one bridge (made on first use, never destroyed).
Bridge& bridge();
// The exit handler's call: bridge().shutdown_all().
void shutdown_all();

}  // namespace aoip::dante
