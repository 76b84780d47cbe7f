#pragma once
// The page's settings commands: the settings file read whole and written whole.

#include "commands/registry.hpp"

namespace config {

commands::Reply load_settings(commands::Call& call);
commands::Reply save_settings(commands::Call& call);  // {settings}

}  // namespace config
