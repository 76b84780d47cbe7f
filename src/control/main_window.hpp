#pragma once
// The main window as the back end sees it: the window services of the application framework
// (shell/), reached through WindowHost, and the start-up's flags about the window. The
// window's commands are window_commands; the open-file dialog's records are file_dialog; a
// second start, which brings this window forward, hands over through second_start (included
// here for the code that drives the window).

#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "control/file_dialog.hpp"
#include "control/second_start.hpp"

namespace startup_guard {
// Set once the main window has been shown; read once by the start-up watchdog.
extern std::atomic<bool> MAIN_SHOWN;
}  // namespace startup_guard

namespace main_window {

// Set by the first show_main_window that found a window: `startFullscreen` applies once per
// process.
extern std::atomic<bool> START_FULLSCREEN_APPLIED;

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

}  // namespace main_window
