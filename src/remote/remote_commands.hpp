#pragma once
// The page's remote-control settings commands: the allowed senders and the OSC service.
// get_* and osc_status run on the main thread; set_osc_settings on the worker pool (it may
// join the old listener's threads and bind a socket).

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/registry.hpp"

namespace remote_access {

// The record checks of the "settings" arguments: the reader's message when it does not decode.
std::optional<std::string> check_remote_settings_arg(const nlohmann::json& value);

commands::Reply get_remote_settings(commands::Call& call);
commands::Reply set_remote_settings(commands::Call& call);  // {settings}

}  // namespace remote_access

namespace osc {

std::optional<std::string> check_osc_settings_arg(const nlohmann::json& value);

commands::Reply get_osc_settings(commands::Call& call);
commands::Reply set_osc_settings(commands::Call& call);  // {settings}
commands::Reply osc_status(commands::Call& call);

}  // namespace osc
