#pragma once
// The process from its first instruction to its exit: the argument scan, the application
// description (built on a thread with an 8 MiB stack), the start-up watchdog, the shared
// objects in their fixed order, the framework build, the set-up step, the close request and
// the exit event.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "base/embedded_file.hpp"
#include "control/main_window.hpp"
#include "media/media_location.hpp"

namespace app {
struct App;
}

namespace startup_guard {

inline constexpr int kWatchdogSeconds = 45;
inline constexpr int kExitWatchdog = 5;

// The two messages the watchdog writes to standard error before it ends the process.
std::string watchdog_message(std::string_view product_name, int seconds);

// Starts the "startup-watchdog" thread: after 45 s, unless MAIN_SHOWN is set, it writes the
// message and ends the process with code 5. A thread that cannot start is ignored.
void install(std::string product_name);

}  // namespace startup_guard

namespace app {

inline constexpr int kExitFailed = 101;

// The main window as the description gives it.
struct WindowConfig {
  std::string label = "main";
  std::string content = "index.html";
  std::string title;
  int width = 1280, height = 820;
  int min_width = 960, min_height = 640;
  bool visible = false;           // created hidden; shown only by show_main_window
  bool resizable = true;
  bool decorations = true;
  bool fullscreen = false, maximized = false;
  bool drag_drop = true;          // file drags are reported to the page
  bool zoom_hotkeys = false;
};

// The fixed data the framework needs before anything else runs.
struct Description {
  std::string product_name;
  std::string package_name;
  std::string version;            // "35.10.9"
  std::string author;
  std::string description;
  std::string identifier;
  WindowConfig main_window;
  std::span<const EmbeddedFile> files;
};

// Builds the description around the embedded table; fails when the table has no
// "/index.html" (every unknown path is answered with it).
std::expected<Description, std::string> build_description(std::span<const EmbeddedFile> files);

// The start-up scan (media/media_location.hpp).
using media_location::scan_arguments;

// What start-up hands to the framework besides the shared objects.
struct Hooks {
  // Main thread, once this start holds the single-instance guard (or runs without it),
  // before GTK is set up and the window and the web view are made.
  std::function<void()> claimed;
  // Main thread, right after `claimed`, by a framework that loads its window's libraries only
  // then: returns once what `claimed` began no longer needs the dynamic loader (bounded).
  std::function<void()> before_window;
  std::function<void()> setup;            // main thread, before the first command
  std::function<void()> close_requested;  // main thread, the main window's close request
  std::function<void()> exit;             // main thread, the event loop ended
  // A second launch's arguments (program name first) and working directory; worker thread.
  std::function<void(std::vector<std::string>, std::string)> second_start;
  std::vector<commands::Command> commands;
  // This launch's arguments (program name first) and working directory, for the hand-over
  // when another instance runs.
  std::vector<std::string> launch_args;
  std::string launch_dir;
};

// The application framework as start-up drives it (GTK implementation in shell/).
class Framework {
 public:
  virtual ~Framework() = default;
  // Main thread: builds the application (single-instance guard, window-state persistence,
  // the hidden main window with its web view, the command channel) and fills app.loop,
  // app.events and app.window_host. A second start hands over and ends the process here.
  virtual std::expected<void, std::string> build(const Description& description, App& app, Hooks hooks) = 0;
  // Runs the event loop until an exit is requested; answers the exit code.
  virtual int run() = 0;
  // Set-up step: places the native video view above the web view when one is installed.
  virtual void install_video_view() = 0;
};

// The whole start-up sequence; answers the exit code when the event loop has ended (fatal
// start-up failures end the process with code 101 from inside).
int run(int argc, char** argv, std::span<const EmbeddedFile> files, Framework& framework);

}  // namespace app
