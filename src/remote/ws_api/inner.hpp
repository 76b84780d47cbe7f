#pragma once
// The shared state of one running Control API server, held by the service, every accept
// thread and every client session; a restart makes a new one.
//
// Locks: `latest`, `base`, `snapshot` and `clients` each have their own mutex, held only for
// a copy, a count or one change. Only the push nests `base` inside `clients`; nothing else
// nests them. A client's `tx` only posts to its session's thread, so it may be called under
// the `clients` lock from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/ws_api/snapshot.hpp"
#include "control/player_control.hpp"
#include "update/machine_info.hpp"

namespace ws_api {

inline constexpr std::size_t kMaxClients = 10;

// One registered client.
struct ClientHandle {
  std::vector<std::string> subscriptions;
  // Hands one text message to the client's outgoing queue; never blocks. A client that is
  // going away drops it.
  std::function<void(std::shared_ptr<const std::string>)> tx;
  bool authed = false;
};

struct Inner {
  Inner(osc::PlayerControl& control, std::string token, const Snapshot& snapshot, nlohmann::json tree);

  std::mutex latest_mutex;
  nlohmann::json latest;  // the path tree of the last push
  std::mutex base_mutex;
  nlohmann::json base;  // the tree of the last change detection
  std::mutex snapshot_mutex;
  Snapshot snapshot;  // its playing and paused flags guide the writes
  std::mutex clients_mutex;
  std::unordered_map<std::uint32_t, ClientHandle> clients;
  std::atomic<std::uint32_t> next_id{1};
  const std::string token;  // already trimmed; empty: nobody can authorise
  const std::array<unsigned char, 32> token_digest;  // SHA-256 of the token
  const std::chrono::steady_clock::time_point started;
  osc::PlayerControl& control;
  // The installation serial of the general node (computed at its first read).
  std::function<std::string()> hardware_serial = [] { return machine_info::HARDWARE_SERIAL.get(); };
};

// SHA-256 of a text.
std::array<unsigned char, 32> sha256(std::string_view text);

// Whether `offered` is the server's token: compared in constant time over the digests of
// both texts, so neither the length nor a prefix of the token shows in the time taken. An
// empty server token never matches.
bool token_matches(const Inner& inner, std::string_view offered);

// Queues a text for a client by id; dropped when the client is gone.
void send_to(Inner& inner, std::uint32_t id, std::string text);

}  // namespace ws_api
