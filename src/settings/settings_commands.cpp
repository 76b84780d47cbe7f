/*
 * Connects the page's load and save commands to the settings functions and wraps their results as
 * replies.
 */
#include "settings/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "settings/config.hpp"

namespace config {

commands::Reply load_settings(commands::Call&) { return commands::ok(load_settings()); }

commands::Reply save_settings(commands::Call& c) {
  return commands::from_expected(save_settings(c.args.at("settings")));
}

}  // namespace config
