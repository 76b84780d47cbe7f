/*
 * Handles the handoff from a second start in two independent parts: raising the window, then
 * opening the file named in the arguments. The path goes to the play queue, the start-up record
 * and the event channel, each skipped when absent.
 */
#include "control/second_start.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include "base/log.hpp"
#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "control/main_window.hpp"
#include "media/media_location.hpp"
#include "media/queue.hpp"

namespace main_window {

namespace {

auto log() { return logging::get("main_window"); }

}  // namespace

void second_start(app::App& app, const std::vector<std::string>& args, const std::string& working_dir) {
  if (app.loop && app.window_host) {
    // Posted because window functions belong to the main thread and this one runs on a worker. It
    // happens even when no file was named.
    app.loop->post([&app] {
      if (void* window = app.window_host->main_window()) {
        app.window_host->unminimize(window);
        (void)app.window_host->show(window);
        app.window_host->focus(window);
      }
    });
  }
  std::optional<std::filesystem::path> cwd;
  if (!working_dir.empty()) cwd = std::filesystem::path(working_dir);
  std::span<const std::string> rest(args);
  // Drops the program name; an empty list stays empty.
  if (!rest.empty()) rest = rest.subspan(1);
  std::string media = media_location::scan_arguments(rest, cwd);
  if (media.empty()) return;
  log()->info("single_instance handoff media: {}", media);
  if (app.queue) {
    // A failed open is just logged; the path is still recorded and announced below.
    if (auto opened = app.queue->open(media, true); !opened)
      log()->warn("single_instance handoff: {} not opened: {}", media, opened.error().diagnostic());
  }
  if (app.startup) {
    // The same mutex guards get_startup_file, which takes the path out; it is released before the
    // event is emitted.
    std::lock_guard lock(app.startup->mutex);
    app.startup->file = media;
  }
  if (app.events) app.events->emit(events::kOpenFile, media);
}

}  // namespace main_window
