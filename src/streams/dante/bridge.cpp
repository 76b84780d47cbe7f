/*
 * Shares one library context and browse per interface key between the polling and the querying
 * side. Listings, waits and queries get their context from ensure() under ctxs_mutex_. Listings
 * copy what they find into owned strings before they unlock, while a query leaves with a Lease
 * that outlives the lock. Shutting down closes ensure() for good, waits for the claims in
 * inflight_ and then drops the map's references.
 */
#include "streams/dante/bridge.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <system_error>
#include <thread>

#include <ruvo.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace aoip::dante {

namespace {

constexpr auto kShutdownPoll = std::chrono::milliseconds(20);

bool has_zero_byte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string dotted(std::uint32_t network_order) {
  in_addr a{};
  a.s_addr = network_order;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string decoded(const char* text) { return text ? text::utf8_lossy(text) : std::string(); }

// The library's two-step listing: the total, then that many entries. Empty on any failure.
template <class Entry, class List>
std::vector<Entry> list_all(List list) {
  std::size_t total = 0;
  if (list(nullptr, 0, &total) != RUVO_OK || total == 0) return {};
  std::vector<Entry> entries(total);
  std::size_t count = 0;
  if (list(entries.data(), entries.size(), &count) != RUVO_OK) return {};
  // The list can change between the two calls. With room for 5, a second count of 3 trims the
  // result to 3, and a count of 7 is held to the 5 entries the buffer has.
  entries.resize(std::min(count, entries.size()));
  return entries;
}

}  // namespace

// The browse runs on the context, so it is stopped before the context goes.
Context::~Context() {
  ruvo_browse_stop(browse_);
  ruvo_context_destroy(context_);
}

// An empty clock falls back to the steady clock. It times only the retry pause; shutdown_all reads
// the real clock even when another one is given.
Bridge::Bridge(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Bridge::~Bridge() = default;

// Returns null once closed, during the retry pause, or when the start fails. The pause is kept per
// key and counts from the beginning of the failed attempt: after a failure at 100 s, a call at 129
// s gives null and one at 130 s tries again.
std::shared_ptr<Context> Bridge::ensure(std::string_view key) {
  if (closed_) return nullptr;
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
  const auto now = clock_();
  {
    std::lock_guard lock(retry_mutex_);
    if (auto it = retry_at_.find(key); it != retry_at_.end() && now - it->second < kRetryAfter) return nullptr;
  }

  std::string step = "ruvo_context_create", detail;
  ruvo_context* context = nullptr;
  if (ruvo_context_create(&context) == RUVO_OK && context) {
    const std::string key_text(key);
    if (!has_zero_byte(key)) ruvo_context_set_interface(context, key_text.c_str());
    for (const auto type : kServiceTypes) ruvo_context_add_service_type(context, std::string(type).c_str());
    ruvo_browse* browse = nullptr;
    ruvo_browse_start(context, &browse);
    if (browse) {
      // From here the Context owns both handles and its destructor releases them; the failure path
      // below has to destroy the bare context itself.
      auto made = std::make_shared<Context>(context, browse);
      contexts_.emplace(key_text, made);
      std::lock_guard lock(retry_mutex_);
      retry_at_.erase(key_text);
      return made;
    }
    step = "ruvo_browse_start";
    // The error is read from the context, so this must come before the context is destroyed.
    if (const int err = ruvo_context_last_socket_error(context); err != 0)
      detail = " (" + std::error_code(err, std::system_category()).message() + ")";
    ruvo_context_destroy(context);
  }
  logging::get("aoip")->warn("dante: {} failed for {}{} \u2014 mDNS browse inactive, retrying in {}s", step, key, detail,
                             kRetryAfter.count());
  std::lock_guard lock(retry_mutex_);
  retry_at_.insert_or_assign(std::string(key), now);
  return nullptr;
}

void Bridge::warm_up(std::string_view key, std::chrono::milliseconds time) {
  std::shared_ptr<Context> context;
  {
    std::unique_lock lock(ctxs_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    context = ensure(key);
  }
  // The wait runs without ctxs_mutex_, so other callers are not held up for its length. The shared
  // reference keeps the context alive even if shutdown_all empties the map meanwhile.
  if (context) ruvo_browse_wait(context->browse(), 0, static_cast<std::uint32_t>(time.count()));
}

std::vector<Device> Bridge::list_dante_devices(std::string_view key) {
  std::unique_lock lock(ctxs_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const auto context = ensure(key);
  if (!context) return {};
  ruvo_browse* browse = context->browse();
  const auto entries = list_all<ruvo_device_entry>([browse](ruvo_device_entry* out, std::size_t n, std::size_t* count) {
    return ruvo_browse_list(browse, out, n, count);
  });
  std::vector<Device> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (e.ipv4 != 0) out.push_back({decoded(e.name), dotted(e.ipv4)});
  return out;
}

// A busy lock or a missing context looks like an empty list here; a caller that must tell them
// apart uses try_list_services.
std::vector<ServiceInstance> Bridge::list_services(std::string_view key, std::string_view type) {
  return try_list_services(key, type).value_or(std::vector<ServiceInstance>{});
}

std::optional<std::vector<ServiceInstance>> Bridge::try_list_services(std::string_view key, std::string_view type) {
  // The library takes the type as a C string, which would end at the zero byte and ask for a
  // shorter type.
  if (has_zero_byte(type)) return std::nullopt;
  std::unique_lock lock(ctxs_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto context = ensure(key);
  if (!context) return std::nullopt;
  ruvo_browse* browse = context->browse();
  const std::string type_text(type);
  const auto entries =
      list_all<ruvo_service_entry>([browse, &type_text](ruvo_service_entry* out, std::size_t n, std::size_t* count) {
        return ruvo_browse_list_services(browse, type_text.c_str(), out, n, count);
      });
  std::vector<ServiceInstance> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({decoded(e.instance), dotted(e.ipv4), decoded(e.txt), e.port});
  return out;
}

// The claim is made while ctxs_mutex_ is held. A query therefore either is counted by shutdown_all
// or arrives after it and finds the bridge closed.
std::optional<Lease> Bridge::begin_query(std::string_view key, std::string_view address) {
  std::lock_guard lock(ctxs_mutex_);
  auto context = ensure(key);
  if (!context) return std::nullopt;
  auto claim = inflight_.claim(address);
  if (!claim) return std::nullopt;
  return Lease{std::move(context), std::move(*claim)};
}

bool Bridge::has_context(std::string_view key) {
  std::lock_guard lock(ctxs_mutex_);
  return contexts_.contains(key);
}

// The mutex stays held through the wait, so a running query must be able to finish without taking
// it. A bound of zero gives up at the first look if anything is still running.
void Bridge::shutdown_all(std::chrono::milliseconds bound) {
  std::lock_guard lock(ctxs_mutex_);
  closed_ = true;
  const auto began = std::chrono::steady_clock::now();
  while (const std::size_t running = inflight_.size()) {
    if (std::chrono::steady_clock::now() - began >= bound) {
      logging::get("aoip")->warn("dante::shutdown_all: {} call(s) still in flight after 2s, proceeding anyway", running);
      break;
    }
    std::this_thread::sleep_for(kShutdownPoll);
  }
  // A context still leased by a query is released by that query when it ends.
  Contexts gone;
  gone.swap(contexts_);
  gone.clear();
}

Bridge& bridge() {
  // Never deleting it keeps its mutexes valid for threads that still run while static objects are
  // being destroyed.
  static Bridge* const one = new Bridge();
  return *one;
}

void shutdown_all() { bridge().shutdown_all(); }

}  // namespace aoip::dante
