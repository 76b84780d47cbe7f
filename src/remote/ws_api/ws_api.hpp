#pragma once
// The Control API service: JSON over WebSocket for automation systems, web panels and
// control surfaces. One object for the whole run; apply() starts, restarts or stops the
// server to match the settings, push() takes the status publisher's snapshot and queues
// updates for the subscribed clients.
//
// Locks: the service lock (`server_mutex_`) first, held by apply(), status() and push(); inside
// it `error_mutex_`, or the service's `snapshot_mutex_`, or the Inner's locks (push nests the
// Inner's `base` inside its `clients`). push() takes `snapshot_mutex_` alone before the service
// lock. apply() holds the service lock through its bind retries (up to about 750 ms) and
// while the old server's threads end (up to its close grace).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/ws_api/snapshot.hpp"
#include "remote/ws_api/inner.hpp"
#include "remote/ws_api/server.hpp"
#include "remote/ws_api/settings.hpp"

namespace ws_api {

class WsApi {
 public:
  WsApi(osc::PlayerControl& control, Senders senders, Tuning tuning = {});
  ~WsApi();  // stops a running server and waits for its threads
  WsApi(const WsApi&) = delete;
  WsApi& operator=(const WsApi&) = delete;

  // Brings the server in line with checked settings; a failure shows in the status.
  WsStatus apply(const WsSettings& settings);
  WsStatus status();
  // The status publisher's view of the player (to_snapshot of LiveFeed's view); never waits on
  // the network.
  void push(const Snapshot& snapshot);

  // The running server's shared state, or null (tests look at the client table).
  std::shared_ptr<Inner> running_inner();

 private:
  struct RunningServer {
    WsSettings settings;
    std::shared_ptr<Inner> inner;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::thread> threads;
  };

  WsStatus status_locked();
  void stop_locked();
  // Binds, spawns the accept threads; the error text when that fails.
  std::optional<std::string> start_locked(const WsSettings& settings);

  osc::PlayerControl& control_;
  const Senders senders_;
  const Tuning tuning_;
  // Upgrades in flight and refused tokens per peer; outlives restarts, so that changing the
  // settings does not forgive a guesser.
  const std::shared_ptr<PeerLimits> limits_;

  std::mutex server_mutex_;
  std::optional<RunningServer> server_;
  std::mutex snapshot_mutex_;
  Snapshot snapshot_;
  std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

// The set-up step: the stored settings, checked, applied; a stored port 0 is logged and
// leaves the server off. The status is dropped.
void start_from_settings(WsApi& api);

}  // namespace ws_api
