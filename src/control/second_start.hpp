#pragma once
// A second start of the program: it hands its arguments and working directory to the running
// one, which brings its main window forward and opens the file they name.

#include <string>
#include <vector>

#include "commands/shared.hpp"

namespace main_window {

// A second start of the program handed over its arguments (program name first) and working
// directory (empty when unknown). Runs on a worker thread.
void second_start(app::App& app, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace main_window
