#pragma once
// The page's Control API commands: the stored settings, their change and the status.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

namespace ws_api {

// The argument check of set_ws_settings: the reader's message, naming "struct WsSettings".
std::optional<std::string> check_settings_arg(const nlohmann::json& value);

commands::Reply get_ws_settings(commands::Call& call);
commands::Reply set_ws_settings(commands::Call& call);  // {settings}; worker pool
commands::Reply ws_status(commands::Call& call);

}  // namespace ws_api
