#pragma once
// The process: start-up, the shared objects every subsystem receives, and the command table.

#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "commands/main_loop.hpp"
#include "commands/registry.hpp"
#include "commands/shared.hpp"

namespace app {

inline constexpr std::string_view kVersion = version::kShown;      // shown and compared
inline constexpr std::string_view kVersionLong = version::kDotted;  // the application description's form
inline constexpr const char* kProductName = "Sorvanta Player";

// The one table of commands: one row per command, in contract order, each naming a handler
// of the room that owns the behaviour.
std::vector<commands::Command> command_table();

// Ends the process at once with `code`: no static destructor runs under live threads.
[[noreturn]] void exit_process(int code);

}  // namespace app
