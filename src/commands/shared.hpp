#pragma once
// The shared objects of the process as command handlers receive them. Start-up (app/)
// creates each object once, in a fixed order, and never destroys it; the record holds only
// pointers, declared here without their types, so that each room's handlers include the
// headers of the objects they use and nothing above them. Pointers stay null for objects a
// given program (or test) does not create.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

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
namespace remote_access {
class RemoteAccess;
}
namespace osc {
class PlayerControl;
class OscService;
}
namespace ws_api {
class WsApi;
}
namespace aoip::ip::discovery {
class IpState;
}

namespace app {

class MainLoop;
class EventSink;
class AppQueueHost;

// An atomic mirror of the main window's full-screen state, as last read back from the window.
struct FullscreenFlag {
  std::atomic<bool> value{false};
};

// The file to open first and whether the page has asked for it.
struct AppStartupState {
  std::mutex mutex;
  std::optional<std::string> file;
  bool consumed = false;
  // The command-line file is being begun before the window: set when its early begin is
  // made or scheduled, cleared when that begin fails.
  std::atomic<bool> early_pending{false};
};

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
  // The allowed senders, shared by both remote services.
  remote_access::RemoteAccess* remote_access = nullptr;
  // AppControl, made in the set-up step; the remote services act only through it.
  osc::PlayerControl* player_control = nullptr;
  osc::OscService* osc = nullptr;
  // The Control API service, made in the set-up step.
  ws_api::WsApi* ws_api = nullptr;
  // The discovery state: the stream store and the discovery threads (idle until first started).
  aoip::ip::discovery::IpState* ip_state = nullptr;
};

}  // namespace app
