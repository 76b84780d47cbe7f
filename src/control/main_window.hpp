#pragma once
// The main window as the back end sees it: showing it once the page is ready, full screen,
// the open-file dialog, web addresses, and the files that reach the running program from the
// command line and from a second start. The window itself belongs to the application
// framework (shell/), reached through WindowHost.

#include <array>
#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/shared.hpp"

namespace startup_guard {
// Set once the main window has been shown; read once by the start-up watchdog.
extern std::atomic<bool> MAIN_SHOWN;
}  // namespace startup_guard

namespace main_window {

// Set by the first show_main_window that found a window: `startFullscreen` applies once per
// process.
extern std::atomic<bool> START_FULLSCREEN_APPLIED;

// The captions of the dialog's four filters.
struct FileDialogLabels {
  std::string all, video, audio, playlist;
};

struct FileFilter {
  std::string caption;
  std::vector<std::string_view> extensions;  // lower case, without dot
};

// The four filters in dialog order: all (25), video (9), audio (10), playlist (2).
std::array<FileFilter, 4> file_filters(const FileDialogLabels& labels);

// Decodes `labels` (an object with the four keys, or an array of four strings); the reader's
// message when it does not decode.
std::expected<FileDialogLabels, std::string> decode_labels(const nlohmann::json& value);

using ChosenFile = std::expected<std::optional<std::string>, std::string>;

// The window services of the application framework. `window` is the opaque calling window
// of commands::Call (nullptr means the main window). Every function runs on the main thread
// unless it says otherwise.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window labelled `main`, else the first other web-view window, else nullptr.
  virtual void* main_window() = 0;
  virtual void unminimize(void* window) = 0;
  virtual std::expected<void, std::string> show(void* window) = 0;
  virtual void focus(void* window) = 0;
  virtual std::expected<bool, std::string> is_fullscreen(void* window) = 0;
  // Asks for full screen on or off. `done` runs later on the main thread, once the window
  // manager has confirmed the change or a bounded wait has passed (the state is then read
  // back by the caller), or with the error when the request could not be made.
  virtual void set_fullscreen(void* window, bool on, std::function<void(std::expected<void, std::string>)> done) = 0;
  // The window's scale factor (device pixels per logical pixel); an error when unknown.
  virtual std::expected<double, std::string> scale_factor(void* window) = 0;
  // Any thread. Shows the open-file dialog on the main thread; `done` runs once with the
  // chosen path or nullopt (cancelled). When the dialog goes away without reporting, `done`
  // is destroyed uncalled.
  virtual void choose_file(const std::array<FileFilter, 4>& filters, std::function<void(ChosenFile)> done) = 0;
};

// open_url's check and spawn: only "http://" and "https://" (exact, lower case); the
// `xdg-open` tool is started with the address as its one argument, no shell, and reaped by
// a small thread. Errors: "only http(s) URLs are allowed", or the system's error text.
std::expected<void, std::string> open_url(const std::string& url);

// A second start of the program handed over its arguments (program name first) and working
// directory (empty when unknown). Runs on a worker thread.
void second_start(app::App& app, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace main_window
