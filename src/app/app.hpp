#pragma once
// The process: start-up, the shared objects every subsystem receives, and the command table.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/main_loop.hpp"

namespace audio_meter {
class LevelmeterHub;
}
namespace audio_output {
class AudioOutputEngine;
}
namespace player_prefs {
class PlayerPrefs;
}
namespace main_window {
class WindowHost;
}
namespace queue {
class PlayQueue;
}
namespace vlc {
class VlcPlayer;
}
namespace status {
struct LiveFeed;
}

namespace app {

class AppQueueHost;

inline constexpr const char* kVersion = "35.1009";          // shown and compared
inline constexpr const char* kVersionLong = "35.10.9";      // the application description's form
inline constexpr const char* kProductName = "Sorvanta Player";

// An atomic mirror of the main window's full-screen state.
struct FullscreenFlag {
  std::atomic<bool> value{false};
};

// The file to open first and whether the page has asked for it.
struct AppStartupState {
  std::mutex mutex;
  std::optional<std::string> file;
  bool consumed = false;
};

// The shared objects of the process, created once at start in a fixed order and never torn
// down. Handlers reach them through commands::Call::app. Pointers stay null for objects a
// given program (or test) does not create.
struct App {
  MainLoop* loop = nullptr;
  EventSink* events = nullptr;
  audio_meter::LevelmeterHub* meter_hub = nullptr;
  audio_output::AudioOutputEngine* engine = nullptr;
  player_prefs::PlayerPrefs* prefs = nullptr;
  FullscreenFlag* fullscreen = nullptr;
  AppStartupState* startup = nullptr;
  // The application framework's window services (show, full screen, dialog); set when the
  // framework is built.
  main_window::WindowHost* window_host = nullptr;
  queue::PlayQueue* queue = nullptr;
  AppQueueHost* queue_host = nullptr;
  // The media player; its lock (VlcPlayer::lock) is held around every use.
  vlc::VlcPlayer* player = nullptr;
  status::LiveFeed* live_feed = nullptr;
};

// The one table of commands. Each subsystem adds its rows here as it lands; a command whose
// behaviour is not built yet is not in the table.
std::vector<commands::Command> command_table();

// Ends the process at once with `code`: no static destructor runs under live threads.
[[noreturn]] void exit_process(int code);

}  // namespace app
