/*
 * Runs at most one WebSocket server at a time and feeds it the player's state. Applying new
 * settings joins the old server's threads before the port is bound again, then builds fresh shared
 * state from the last pushed snapshot and starts one accept thread per bound address family. A
 * push refreshes that state and sends clients the changes their subscriptions cover. Methods
 * ending in _locked expect the caller to hold the service lock.
 */
#include "remote/ws_api/ws_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "net/netbind.hpp"
#include "remote/ws_api/tree.hpp"
#include "remote/ws_api/updates.hpp"

namespace ws_api {
namespace {

auto log() { return logging::get("ws_api"); }

}  // namespace

WsApi::WsApi(osc::PlayerControl& control, Senders senders, Tuning tuning)
    : control_(control),
      senders_(std::move(senders)),
      tuning_(tuning),
      limits_(std::make_shared<PeerLimits>(peer_bounds(tuning))) {}

WsApi::~WsApi() {
  std::lock_guard lock(server_mutex_);
  stop_locked();
}

WsStatus WsApi::status_locked() {
  std::lock_guard lock(error_mutex_);
  return WsStatus{server_.has_value(), last_error_};
}

WsStatus WsApi::status() {
  std::lock_guard lock(server_mutex_);
  return status_locked();
}

std::shared_ptr<Inner> WsApi::running_inner() {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->inner : nullptr;
}

// Without a server this returns at once, so apply() and the destructor can call it
// unconditionally. Every listener is cancelled before the first join, so they wind down side by
// side instead of one after another.
void WsApi::stop_locked() {
  if (!server_) return;
  RunningServer old = std::move(*server_);
  server_.reset();
  for (const auto& l : old.listeners) cancel_listener(l);
  // The threads end within the close grace; waiting here frees the port for a restart and
  // keeps them from outliving what they refer to.
  for (auto& t : old.threads)
    if (t.joinable()) t.join();
}

std::optional<std::string> WsApi::start_locked(const WsSettings& settings) {
  auto started = std::chrono::steady_clock::now();
  // Both binds count from the same start, so time IPv4 spends retrying is taken out of IPv6's
  // window.
  auto v4 = netbind::bind_until(netbind::Family::v4, settings.port, started + netbind::kRetryWindow);
  if (!v4) return v4.error().message();
  // IPv6 is best effort: a system without it serves IPv4 alone.
  auto v6 = netbind::bind_until(netbind::Family::v6, settings.port, started + netbind::kRetryWindow);

  Snapshot snapshot;
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot = snapshot_;
  }
  auto inner = std::make_shared<Inner>(control_, settings.token, snapshot, snapshot_to_wire(snapshot));

  RunningServer server{settings, inner, {}, {}};
  std::vector<std::pair<base::UniqueFd, netbind::Family>> fds;
  fds.emplace_back(std::move(*v4), netbind::Family::v4);
  if (v6) fds.emplace_back(std::move(*v6), netbind::Family::v6);
  for (auto& [fd, family] : fds) {
    auto listener = make_listener(ListenerConfig{std::move(fd), family, settings.port, inner, senders_, tuning_, limits_});
    try {
      // The thread holds its own reference to the listener and a copy of the port, since the
      // settings reference may be gone by the time it logs.
      server.threads.emplace_back([listener, port = settings.port] {
        thread_name::set(fmt::format("ws-api-accept-{}", port));
        try {
          run_listener(listener);
        } catch (const std::exception& e) {
          log()->warn("Control API: listener on TCP {} ended: {}", port, e.what());
        }
      });
    } catch (const std::system_error& e) {
      // Threads already started must be joined before `server` goes out of scope: destroying a
      // joinable std::thread terminates the process.
      for (const auto& l : server.listeners) cancel_listener(l);
      for (auto& t : server.threads) t.join();
      return std::string(e.what());
    }
    server.listeners.push_back(std::move(listener));
  }
  server_ = std::move(server);
  return std::nullopt;
}

WsStatus WsApi::apply(const WsSettings& settings) {
  std::lock_guard lock(server_mutex_);
  // Only a running server makes equal settings a no-op; after a failed start the same settings try
  // again.
  if (server_ && server_->settings == settings) return status_locked();
  stop_locked();
  {
    std::lock_guard e(error_mutex_);
    last_error_.reset();
  }
  if (!settings.enabled) return status_locked();
  if (auto error = start_locked(settings)) {
    log()->warn("Control API: cannot listen on TCP {}: {}", settings.port, *error);
    std::lock_guard e(error_mutex_);
    last_error_ = *error;
  } else {
    // The token itself never reaches a log line.
    log()->info("Control API: listening on TCP {}{}", settings.port,
                settings.token.empty() ? " (read-only, no token)" : "");
  }
  return status_locked();
}

void WsApi::push(const Snapshot& snapshot) {
  auto tree = snapshot_to_wire(snapshot);
  {
    // Kept even with no server running, so the next start begins from this state.
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = snapshot;
  }
  std::lock_guard server_lock(server_mutex_);
  if (!server_) return;
  Inner& inner = *server_->inner;
  {
    std::lock_guard lock(inner.latest_mutex);
    inner.latest = tree;
  }
  {
    std::lock_guard lock(inner.snapshot_mutex);
    inner.snapshot = snapshot;
  }
  std::lock_guard clients_lock(inner.clients_mutex);
  if (inner.clients.empty()) return;
  std::vector<Leaf> changed;
  {
    // The base moves on for all clients at once: if a leaf goes from 1 to 2, this push carries 2,
    // and pushing the same tree again ends at the empty check.
    std::lock_guard lock(inner.base_mutex);
    changed = changed_leaves(flatten(tree), leaf_map(flatten(inner.base)));
    if (changed.empty()) return;
    inner.base = std::move(tree);
  }
  // Clients with the same subscriptions share one text.
  std::vector<std::pair<const std::vector<std::string>*, std::shared_ptr<const std::string>>> built;
  for (auto& [id, client] : inner.clients) {
    if (client.subscriptions.empty() || !client.tx) continue;
    // The stored pointers stay valid because the clients lock is held throughout. Lists match only
    // in the same order, so "a, b" and "b, a" build two texts.
    auto same = std::find_if(built.begin(), built.end(), [&](const auto& b) { return *b.first == client.subscriptions; });
    if (same == built.end()) {
      auto leaves = covered(changed, client.subscriptions);
      // A null text is remembered too, so clients sharing a list that covers nothing skip the
      // work.
      auto text = leaves.empty() ? nullptr : std::make_shared<const std::string>(update_message(leaves));
      same = built.emplace(built.end(), &client.subscriptions, std::move(text));
    }
    if (same->second) client.tx(same->second);
  }
}

void start_from_settings(WsApi& api) {
  auto checked = check_settings(load_settings());
  if (!checked) {
    log()->error("Control API: stored settings unusable ({}) \u2014 off", remote_access::to_text(checked.error()));
    (void)api.apply(WsSettings{});
    return;
  }
  (void)api.apply(*checked);
}

}  // namespace ws_api
