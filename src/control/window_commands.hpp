#pragma once
// The page's window commands: showing the main window once the page is ready, full screen,
// the file to open first, web addresses and the open-file dialog. Main-thread handlers,
// except choose_file, which waits for the dialog on the worker pool.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/registry.hpp"

namespace main_window {

// The record check of choose_file's `labels` (FileDialogLabels): the reader's message.
std::optional<std::string> check_labels(const nlohmann::json& value);

// Deferred: answer once the window manager confirmed (or a bounded wait passed).
void show_main_window(commands::Call& call, commands::Responder done);
void set_fullscreen(commands::Call& call, commands::Responder done);
void toggle_fullscreen(commands::Call& call, commands::Responder done);

commands::Reply is_fullscreen(commands::Call& call);
commands::Reply get_startup_file(commands::Call& call);
commands::Reply open_url(commands::Call& call);
commands::Reply choose_file(commands::Call& call);

}  // namespace main_window
