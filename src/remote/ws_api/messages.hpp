#pragma once
// One request of a client, in the DHD Control API format, and its one reply: "get", "set",
// "subscribe", "unsubscribe" and "auth" on the path tree. Runs on the client's accept
// thread, one message at a time per client; takes the `clients`, `latest` and `snapshot`
// locks one at a time, and calls the player with none held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/ws_api/inner.hpp"

namespace ws_api {

// The error codes and their fixed texts.
inline constexpr int kInvalidPath = 1203;
inline constexpr int kAuthRequired = 1280;
inline constexpr int kAuthFailed = 1281;
inline constexpr int kInvalidParams = -32602;

struct Answer {
  std::optional<std::string> reply;  // none: the text was not JSON
  bool auth_failed = false;          // the reply is a refused "auth"
};

// Trailing "/" cut off, nothing else changed.
std::string_view normalise_path(std::string_view path);

// The reply to one text message, without queuing it.
Answer answer(Inner& inner, std::uint32_t id, std::string_view text);

// answer(), and the reply queued for the client.
void handle_incoming(Inner& inner, std::uint32_t id, std::string_view text);

}  // namespace ws_api
