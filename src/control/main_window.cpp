#include "control/main_window.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "settings/config.hpp"
#include "base/json_util.hpp"
#include "base/log.hpp"
#include "commands/main_loop.hpp"
#include "media/queue.hpp"
#include "app/startup.hpp"
#include "base/thread_name.hpp"

extern char** environ;

namespace main_window {

std::atomic<bool> START_FULLSCREEN_APPLIED{false};

using commands::Arg;
using commands::ArgType;
using commands::Call;
using commands::Command;
using commands::Reply;
using commands::Responder;
using commands::Thread;
using nlohmann::json;

namespace {

constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi", "mov", "wmv", "webm", "flv", "ts", "m2ts"};
constexpr std::string_view kAllOnly[] = {"m4v", "mpg", "mpeg", "vob"};
constexpr std::string_view kAudio[] = {"mp3", "wav", "rf64", "bwf", "flac", "aac", "mp2", "ogg", "opus", "m4a"};
constexpr std::string_view kPlaylist[] = {"m3u", "m3u8"};

constexpr const char* kLabelKeys[] = {"all", "video", "audio", "playlist"};

auto log() { return logging::get("main_window"); }

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> check_labels(const json& value) {
  auto decoded = decode_labels(value);
  if (decoded) return std::nullopt;
  return decoded.error();
}

// The main window, or the answer "main window not found".
void* find_window(app::App& app) {
  return app.window_host ? app.window_host->main_window() : nullptr;
}

std::string no_host_text() { return "the window services are not available"; }

// Reads the state back after a switch and answers it, stored in FullscreenFlag.
void answer_state(Call& call, void* window, const Responder& done) {
  auto state = call.app.window_host->is_fullscreen(window);
  if (!state) return done(commands::fail(state.error()));
  if (call.app.fullscreen) call.app.fullscreen->value.store(*state);
  done(commands::ok(*state));
}

void switch_then_answer(Call& call, void* window, bool on, Responder done) {
  auto* host = call.app.window_host;
  auto& app = call.app;
  host->set_fullscreen(window, on, [&app, window, done](std::expected<void, std::string> switched) {
    if (!switched) return done(commands::fail(switched.error()));
    auto state = app.window_host->is_fullscreen(window);
    if (!state) return done(commands::fail(state.error()));
    if (app.fullscreen) app.fullscreen->value.store(*state);
    done(commands::ok(*state));
  });
}

void set_fullscreen(Call& call, Responder done) {
  if (!call.app.window_host) return done(commands::fail(no_host_text()));
  bool wanted = commands::arg<bool>(call, "fullscreen");
  auto state = call.app.window_host->is_fullscreen(call.window);
  if (!state) return done(commands::fail(state.error()));
  if (*state == wanted) return answer_state(call, call.window, done);
  switch_then_answer(call, call.window, wanted, std::move(done));
}

void toggle_fullscreen(Call& call, Responder done) {
  if (!call.app.window_host) return done(commands::fail(no_host_text()));
  auto state = call.app.window_host->is_fullscreen(call.window);
  if (!state) return done(commands::fail(state.error()));
  switch_then_answer(call, call.window, !*state, std::move(done));
}

bool start_fullscreen_wish() {
  auto settings = config::load();
  if (!settings.is_object()) return false;
  auto it = settings.find("startFullscreen");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

void show_main_window(Call& call, Responder done) {
  auto& app = call.app;
  void* window = find_window(app);
  if (!window) return done(commands::fail("main window not found"));
  auto* host = app.window_host;
  host->unminimize(window);
  bool wish = !START_FULLSCREEN_APPLIED.exchange(true) && start_fullscreen_wish();
  if (auto shown = host->show(window); !shown) return done(commands::fail(shown.error()));
  host->focus(window);
  auto finish = [done] {
    startup_guard::MAIN_SHOWN.store(true);
    done(commands::ok());
  };
  if (!wish) return finish();
  host->set_fullscreen(window, true, [&app, window, finish](std::expected<void, std::string> switched) {
    if (!switched) {
      log()->warn("could not start in full screen: {}", switched.error());
      return finish();
    }
    bool state = app.window_host->is_fullscreen(window).value_or(true);
    if (app.fullscreen) app.fullscreen->value.store(state);
    if (app.events) app.events->emit("app:fullscreen", state);
    finish();
  });
}

Reply get_startup_file(Call& call) {
  if (!call.app.startup) return commands::ok();
  std::lock_guard lock(call.app.startup->mutex);
  call.app.startup->consumed = true;
  auto file = std::exchange(call.app.startup->file, std::nullopt);
  return file ? commands::ok(*file) : commands::ok();
}

// Waits on the pool thread for the dialog's answer.
Reply choose_file(Call& call) {
  auto labels = decode_labels(call.args.at("labels"));
  if (!labels) return commands::fail(labels.error());  // the schema check already refused it
  if (!call.app.window_host) return commands::fail(no_host_text());
  struct Slot {
    std::promise<ChosenFile> promise;
    bool answered = false;
    ~Slot() {
      if (!answered) promise.set_value(std::unexpected(std::string("receiving on a closed channel")));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  call.app.window_host->choose_file(file_filters(*labels), [slot](ChosenFile chosen) {
    if (slot->answered) return;
    slot->answered = true;
    slot->promise.set_value(std::move(chosen));
  });
  slot.reset();
  auto chosen = future.get();
  if (!chosen) return commands::fail(chosen.error());
  return *chosen ? commands::ok(**chosen) : commands::ok();
}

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
  std::array<std::string, 4> texts;
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kLabelKeys[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kLabelKeys[i]));
      if (!it->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(*it)));
      texts[i] = it->get<std::string>();
    }
  } else if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct FileDialogLabels with 4 elements", value.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(value[i])));
      texts[i] = value[i].get<std::string>();
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct FileDialogLabels", describe_value(value)));
  }
  return FileDialogLabels{texts[0], texts[1], texts[2], texts[3]};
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
  std::string media = app::scan_arguments(rest, cwd);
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
  if (app.events) app.events->emit("player://open-file", media);
}

std::vector<Command> commands() {
  Arg labels{"labels", ArgType::record, false, "FileDialogLabels", check_labels};
  return {
      {"show_main_window", Thread::main, {}, {}, show_main_window},
      {"is_fullscreen", Thread::main, {},
       [](Call& c) -> Reply {
         if (!c.app.window_host) return commands::fail(no_host_text());
         auto state = c.app.window_host->is_fullscreen(c.window);
         return state ? commands::ok(*state) : commands::fail(state.error());
       }},
      {"set_fullscreen", Thread::main, {{"fullscreen", ArgType::boolean}}, {}, set_fullscreen},
      {"toggle_fullscreen", Thread::main, {}, {}, toggle_fullscreen},
      {"get_startup_file", Thread::main, {}, get_startup_file},
      {"open_url", Thread::main, {{"url", ArgType::string}},
       [](Call& c) -> Reply {
         auto opened = open_url(commands::arg<std::string>(c, "url"));
         return opened ? commands::ok() : commands::fail(opened.error());
       }},
      {"choose_file", Thread::pool, {labels}, choose_file},
  };
}

}  // namespace main_window
