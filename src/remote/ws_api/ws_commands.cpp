/*
 * Answers the page with JSON replies: a change is validated, saved and then applied, and a missing
 * service reads as a default status.
 */
#include "remote/ws_api/ws_commands.hpp"

#include "commands/shared.hpp"
#include "remote/ws_api/settings.hpp"
#include "remote/ws_api/ws_api.hpp"

namespace ws_api {

std::optional<std::string> check_settings_arg(const nlohmann::json& value) {
  if (auto s = read_settings(value); !s) return s.error();
  return std::nullopt;
}

commands::Reply get_ws_settings(commands::Call&) { return commands::ok(to_json(load_settings())); }

commands::Reply set_ws_settings(commands::Call& call) {
  // Dereferenced untested, so check_settings_arg must have accepted this same value first.
  auto checked = check_settings(*read_settings(call.args.at("settings")));
  if (!checked) return commands::fail(to_json(checked.error()));
  // Saving comes first: when the write fails, the running server keeps its old settings.
  if (auto saved = save_settings(*checked); !saved) return commands::fail(to_json(saved.error()));
  if (!call.app.ws_api) return commands::ok(to_json(WsStatus{}));
  return commands::ok(to_json(call.app.ws_api->apply(*checked)));
}

commands::Reply ws_status(commands::Call& call) {
  if (!call.app.ws_api) return commands::ok(to_json(WsStatus{}));
  return commands::ok(to_json(call.app.ws_api->status()));
}

}  // namespace ws_api
