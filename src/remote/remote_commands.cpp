/*
 * Answers the page's requests to read and change the allowed senders and the OSC settings. Both
 * set commands decode the argument, check and store it, and only then touch the running part.
 * Decode failures are returned as plain text, later ones as a SettingError object with a kind.
 */
#include "remote/remote_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/shared.hpp"
#include "remote/osc/osc_service.hpp"
#include "remote/osc/osc_settings.hpp"
#include "remote/remote_access.hpp"

namespace remote_access {

// No value means accepted. Only the record's shape is tested, so a text such as studio-pc passes
// here and is refused by set_settings.
std::optional<std::string> check_remote_settings_arg(const nlohmann::json& value) {
  auto decoded = decode_settings(value);
  if (decoded) return std::nullopt;
  return decoded.error();
}

// Reads the file, not the list in use; the two differ when from_settings dropped an unusable list.
commands::Reply get_remote_settings(commands::Call&) { return commands::ok(to_json(load_settings())); }

commands::Reply set_remote_settings(commands::Call& call) {
  auto settings = decode_settings(call.args.at("settings"));
  if (!settings) return commands::fail(settings.error());
  if (!call.app.remote_access) return commands::fail(to_json(SettingError::save("the allowed senders are not available")));
  auto stored = set_settings(*settings, *call.app.remote_access);
  if (!stored) return commands::fail(to_json(stored.error()));
  return commands::ok(to_json(*stored));
}

}  // namespace remote_access

namespace osc {

std::optional<std::string> check_osc_settings_arg(const nlohmann::json& value) {
  auto decoded = decode_settings(value);
  if (decoded) return std::nullopt;
  return decoded.error();
}

commands::Reply get_osc_settings(commands::Call&) { return commands::ok(to_json(load_settings())); }

// Check, store, apply; a failed start is reported in the status, not as an error.
commands::Reply set_osc_settings(commands::Call& call) {
  auto settings = decode_settings(call.args.at("settings"));
  if (!settings) return commands::fail(settings.error());
  auto checked = check_settings(*settings);
  if (!checked) return commands::fail(remote_access::to_json(checked.error()));
  if (auto saved = save_settings(*checked); !saved) return commands::fail(remote_access::to_json(saved.error()));
  // Without a service the settings are still saved, and the answer is "not running" with a null
  // error.
  if (!call.app.osc) return commands::ok(to_json(OscStatus{}));
  return commands::ok(to_json(call.app.osc->apply(*checked)));
}

commands::Reply osc_status(commands::Call& call) {
  return commands::ok(to_json(call.app.osc ? call.app.osc->status() : OscStatus{}));
}

}  // namespace osc
