#pragma once
// Web addresses the page asks to open, handed to the desktop's browser launcher.

#include <expected>
#include <string>

namespace main_window {

// open_url's check and spawn: only "http://" and "https://" (exact, lower case); the
// `xdg-open` tool is started with the address as its one argument, no shell, and reaped by
// a small thread. Errors: "only http(s) URLs are allowed", or the system's error text.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace main_window
