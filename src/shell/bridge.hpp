#pragma once
// The page side of the channel. The page never sees a WebKit message handler: the handler
// lives in a script world of our own, and a small script in that world, injected into the top
// frame only, turns the page's DOM events into messages and the answers back into DOM events.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "page_extension/page_extension.hpp"

namespace shell::bridge {

inline constexpr const char* kWorld = page_extension::kWorld;
inline constexpr const char* kHandler = "sorvanta";
inline constexpr const char* kScheme = "sorvanta";
inline constexpr const char* kOrigin = "sorvanta://localhost";

// The user script of the bridge world.
std::string_view script();

// One message of the bridge script: {"cmd": name, "args": object}; the request to show the
// window also carries the page's background colour as CSS gives it ("background").
struct Message {
  std::string cmd;
  nlohmann::json args;
  std::optional<std::string> background;
};
std::expected<Message, std::string> decode_message(std::string_view text);

// The answer the bridge script hands back to the page: {"ok": true, "value": ...} or
// {"ok": false, "error": ...}.
std::string encode_reply(const commands::Reply& reply);

// Without the page extension (page_extension.hpp), DOM events into the page are one call of
// one constant function in the bridge world, with the events' type and their details as
// arguments (each detail a JSON string, the only form that crosses script worlds reliably;
// the details an object keyed "0", "1", ...); it dispatches one event per detail, in order.
// A new script text per event would be parsed, compiled and cached each time; a call still
// lets a script context go each time, which the extension's way does not.
inline constexpr const char* kTypeArgument = page_extension::kTypeArgument;
inline constexpr const char* kDetailsArgument = page_extension::kDetailsArgument;
std::string_view dom_event_body();

// The detail's JSON text (invalid UTF-8 in its strings replaced).
std::string detail_text(const nlohmann::ordered_json& detail);
// The detail of a back-end event, {"event": name, "payload": payload}, made without copying
// the payload.
std::string event_detail_text(std::string_view name, const nlohmann::ordered_json& payload);

// Framework calls ("plugin:..."): none is granted to the page.
bool is_framework_call(std::string_view cmd);
std::string not_allowed_text(std::string_view cmd);

// Local paths of a text/uri-list (file: URIs become paths; other addresses are kept).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Whether `uri` belongs to the program's own scheme.
bool is_own_uri(std::string_view uri);

}  // namespace shell::bridge
