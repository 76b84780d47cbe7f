#include "control/main_window.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "commands/events.hpp"
#include "commands/main_loop.hpp"
#include "commands/record_reader.hpp"
#include "media/media_location.hpp"
#include "media/queue.hpp"

extern char** environ;

namespace startup_guard {
std::atomic<bool> MAIN_SHOWN{false};
}

namespace main_window {

std::atomic<bool> START_FULLSCREEN_APPLIED{false};

using nlohmann::json;

namespace {

constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi", "mov", "wmv", "webm", "flv", "ts", "m2ts"};
constexpr std::string_view kAllOnly[] = {"m4v", "mpg", "mpeg", "vob"};
constexpr std::string_view kAudio[] = {"mp3", "wav", "rf64", "bwf", "flac", "aac", "mp2", "ogg", "opus", "m4a"};
constexpr std::string_view kPlaylist[] = {"m3u", "m3u8"};

auto log() { return logging::get("main_window"); }

}  // namespace

std::array<FileFilter, 4> file_filters(const FileDialogLabels& labels) {
  std::vector<std::string_view> all(std::begin(kVideo), std::end(kVideo));
  all.insert(all.end(), std::begin(kAllOnly), std::end(kAllOnly));
  all.insert(all.end(), std::begin(kAudio), std::end(kAudio));
  all.insert(all.end(), std::begin(kPlaylist), std::end(kPlaylist));
  return {FileFilter{labels.all, std::move(all)},
          FileFilter{labels.video, {std::begin(kVideo), std::end(kVideo)}},
          FileFilter{labels.audio, {std::begin(kAudio), std::end(kAudio)}},
          FileFilter{labels.playlist, {std::begin(kPlaylist), std::end(kPlaylist)}}};
}

std::expected<FileDialogLabels, std::string> decode_labels(const json& value) {
  static constexpr commands::Field<FileDialogLabels> kFields[] = {
      {"all", &FileDialogLabels::all},
      {"video", &FileDialogLabels::video},
      {"audio", &FileDialogLabels::audio},
      {"playlist", &FileDialogLabels::playlist},
  };
  return commands::read_record(value, {"struct FileDialogLabels", commands::ArrayForm::accepted}, kFields);
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(std::string("only http(s) URLs are allowed"));
  std::string tool = "xdg-open";
  char* argv[] = {tool.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  // The browser launcher may take its time; reap it off the main thread.
  try {
    std::thread([pid] {
      thread_name::set("open-url:reap");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the reaper the finished child stays a zombie until the process ends.
  }
  return {};
}

void second_start(app::App& app, const std::vector<std::string>& args, const std::string& working_dir) {
  if (app.loop && app.window_host) {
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
  if (!rest.empty()) rest = rest.subspan(1);
  std::string media = media_location::scan_arguments(rest, cwd);
  if (media.empty()) return;
  log()->info("single_instance handoff media: {}", media);
  if (app.queue) {
    if (auto opened = app.queue->open(media, true); !opened)
      log()->warn("single_instance handoff: {} not opened: {}", media, opened.error().diagnostic());
  }
  if (app.startup) {
    std::lock_guard lock(app.startup->mutex);
    app.startup->file = media;
  }
  if (app.events) app.events->emit(events::kOpenFile, media);
}

}  // namespace main_window
