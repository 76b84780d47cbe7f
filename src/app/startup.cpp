#include "app/startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "base/descriptor_limit.hpp"
#include "base/large_allocations.hpp"
#include "base/log.hpp"
#include "control/main_window.hpp"
#include "control/second_start.hpp"
#include "media/media_location.hpp"
#include "media/playlist.hpp"
#include "settings/player_prefs.hpp"
#include "media/queue.hpp"
#include "app/queue_host.hpp"
#include "control/app_control.hpp"
#include "remote/osc/osc_service.hpp"
#include "remote/remote_access.hpp"
#include "remote/ws_api/ws_api.hpp"
#include "player/status.hpp"
#include "player/vlc.hpp"
#include "streams/dante/bridge.hpp"
#include "streams/ip/discovery.hpp"
#include "base/thread_name.hpp"

namespace startup_guard {

std::string watchdog_message(std::string_view product_name, int seconds) {
  return fmt::format(
      "{} could not bring up its window within {} seconds and will close.\n\n"
      "Please start it again. If this keeps happening, check that WebKitGTK (libwebkit2gtk-4.1) is installed "
      "and working.\n",
      product_name, seconds);
}

void install(std::string product_name) {
  try {
    std::thread([name = std::move(product_name)] {
      thread_name::set("startup-watchdog");
      std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
      if (MAIN_SHOWN.load()) return;
      std::fputs(watchdog_message(name, kWatchdogSeconds).c_str(), stderr);
      app::exit_process(kExitWatchdog);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the program still runs; nothing to report.
  }
}

}  // namespace startup_guard

namespace app {

std::expected<Description, std::string> build_description(std::span<const EmbeddedFile> files) {
  bool has_index = false;
  for (const auto& f : files) has_index |= f.key == "/index.html";
  if (!has_index) return std::unexpected(std::string("the embedded files have no /index.html"));
  Description d;
  d.product_name = kProductName;
  d.package_name = "sorvanta-player";
  d.version = kVersionLong;
  d.author = "Quorvel";
  d.description = "Sorvanta Player \u2014 broadcast-grade media player with LibVLC and audio level meters";
  d.identifier = "com.quorvel.sorvanta.player";
  d.main_window.title = kProductName;
  d.files = files;
  return d;
}

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  exit_process(kExitFailed);
}

std::optional<std::filesystem::path> working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// Runs `job` on a thread of its own with an 8 MiB stack and waits for it.
template <class T>
T on_big_stack(std::function<T()> job) {
  struct Slot {
    std::function<T()> job;
    std::optional<T> result;
  } slot{std::move(job), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* s = static_cast<Slot*>(p);
    s->result.emplace(s->job());
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*slot.result);
}

// The shared objects of the process, created once in their fixed order and never torn down.
// Each subsystem adds its own object here, in its place.
void create_shared_objects(App& app, std::string startup_file) {
  // The meter hub comes first, the engine feeds it.
  app.meter_hub = new audio_meter::LevelmeterHub(48000);
  app.engine = &audio_output::AudioOutputEngine::create(*app.meter_hub);
  app.prefs = player_prefs::PlayerPrefs::restore(*app.engine).release();
  app.remote_access = new remote_access::RemoteAccess(remote_access::RemoteAccess::from_settings());
  app.live_feed = new status::LiveFeed();
  app.fullscreen = new FullscreenFlag();
  auto player = vlc::VlcPlayer::create(*app.meter_hub, *app.engine);
  if (!player) {
    logging::get("app")->error("fatal: could not create LibVLC player: {}", player.error());
    fatal(fmt::format("LibVLC initialization failed: {}", player.error()));
  }
  app.player = player->release();
  app.queue_host = new AppQueueHost(*app.prefs);
  app.queue = new queue::PlayQueue(app.player->lock, *app.player, *app.queue_host);
  app.startup = new AppStartupState();
  if (!startup_file.empty()) app.startup->file = std::move(startup_file);
  app.ip_state = new aoip::ip::discovery::IpState();
}

// How long the command-line file waits for the output device to begin playing.
constexpr auto kDeviceStartWait = std::chrono::milliseconds(2500);

// The command-line file starts playing long before the page asks for it with
// get_startup_file and loads it; that load takes the playback over (VlcPlayer::begin_early).
// It begins as soon as this start is the one instance, before the window and the web view
// are made; a file with a picture plays its sound alone until set-up has made the video view,
// which then gets the picture. A playlist waits for the page: only the queue opens those.
// The output stream opened a moment ago, and a sound server may take most of a second before
// it plays a new stream: sound begun before that would come late against its picture, or be
// lost. So the file waits for the device, on a thread of its own, at most kDeviceStartWait.
// Whatever begins first wins (the other call of this, the page's own load, a remote one): a
// later begin finds a new generation and does nothing.
void begin_startup_file(App& app) {
  if (!app.startup || !app.player) return;
  std::optional<std::string> file;
  {
    std::lock_guard lock(app.startup->mutex);
    file = app.startup->file;
  }
  if (!file || playlist::is_playlist_path(*file)) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(app.player->lock);
    if (app.player->begun_early()) return;
    generation = app.player->generation();
  }
  app.startup->early_pending = true;
  auto begin = [&app, location = std::move(*file), generation] {
    std::lock_guard lock(app.player->lock);
    if (app.player->generation() != generation) return;
    if (auto begun = app.player->begin_early(location); !begun) {
      app.startup->early_pending = false;
      logging::get("app")->debug("start-up file not begun early: {}", begun.error());
    }
  };
  if (!app.engine || app.engine->device_started()) {
    begin();
    return;
  }
  std::thread([&app, begin = std::move(begin)] {
    thread_name::set("startup-file");
    app.engine->wait_started(kDeviceStartWait);
    begin();
  }).detach();
}

// How long a framework that loads its window libraries only after the claim holds them back
// for the command-line file's first sound.
constexpr auto kFirstSoundWait = std::chrono::milliseconds(250);

// Loading the window's libraries holds the dynamic loader's lock for a few hundred
// milliseconds, and LibVLC loads its demuxer, decoder and output modules through that lock
// while it opens the file: so those libraries wait (at most kFirstSoundWait) until the
// command-line file's first sound is in the engine, or its early begin failed. Nothing waits
// when no file is begun early.
void wait_first_sound(App& app) {
  if (!app.startup || !app.engine) return;
  const auto give_up = std::chrono::steady_clock::now() + kFirstSoundWait;
  while (app.startup->early_pending && !app.engine->pushed_any() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Set-up, on the main thread once the window and the web view exist.
void setup(App& app, Framework& framework) {
  framework.install_video_view();
  if (app.player) {
    // A file begun before the view existed gets its picture now.
    std::lock_guard lock(app.player->lock);
    app.player->attach_picture();
  }
  begin_startup_file(app);
  if (app.queue_host && app.events) app.queue_host->attach(*app.events);
  // AppControl, the OSC service and the Control API, in that order.
  app.player_control = new control::AppControl(app);
  if (app.remote_access) {
    app.osc = new osc::OscService(*app.player_control, *app.remote_access);
    osc::start_from_settings(*app.osc);
    app.ws_api = new ws_api::WsApi(*app.player_control, ws_api::senders_of(*app.remote_access));
    ws_api::start_from_settings(*app.ws_api);
  }
  if (app.events && app.meter_hub && app.live_feed && app.player) {
    status::PublisherParts parts{*app.events, *app.meter_hub, *app.live_feed, *app.player, app.prefs, app.fullscreen,
                                 status::queue_link(app.queue)};
    if (app.ws_api)
      parts.push_view = [ws = app.ws_api](const status::PlayerView& v) { ws->push(ws_api::to_snapshot(v)); };
    if (!status::start_publisher(std::move(parts))) fatal("failed to spawn thread");
  }
}

void on_close_requested(App& app) {
  if (app.prefs) app.prefs->shared().save_if_unsaved();
}

void on_exit(App& app) {
  // The discovery threads first, then the device library (within its 2 s bound).
  if (app.ip_state) {
    app.ip_state->stop();
    aoip::dante::shutdown_all();
  }
}

}  // namespace

int run(int argc, char** argv, std::span<const EmbeddedFile> files, Framework& framework) {
  // Before anything logs or starts a thread: nothing is logged unless SORVANTA_LOG asks.
  logging::attach_sink_from_environment();
  // Before anything opens a descriptor: connections from the network must never use up the
  // ones a load or a settings write needs (a server's usual soft limit of 1 024 would).
  if (auto limit = descriptor_limit::raise_to_hard(); limit && limit->after != limit->before)
    logging::get("app")->debug("descriptor limit raised from {} to {}", limit->before, limit->after);
  // Before any thread allocates: the video pictures of every file played stay mapped on
  // their own, never left in the heaps of the threads that played it.
  if (auto threshold = large_allocations::fix_mapping_threshold())
    logging::get("app")->debug("allocator mapping threshold fixed at {} bytes", *threshold);
  auto cwd = working_directory();
  std::vector<std::string> launch(argv, argv + argc);
  std::span<const std::string> args(launch);
  std::string startup_file = scan_arguments(args.empty() ? args : args.subspan(1), cwd);
  if (!startup_file.empty()) logging::get("app")->info("CLI startup media: {}", startup_file);

  auto description = on_big_stack<std::expected<Description, std::string>>([files] { return build_description(files); });
  if (!description) fatal(fmt::format("failed to create the application description: {}", description.error()));

  startup_guard::install(description->product_name.empty() ? kProductName : description->product_name);

  auto* shared = new App();
  create_shared_objects(*shared, std::move(startup_file));

  App& app = *shared;
  Hooks hooks;
  hooks.claimed = [&app] { begin_startup_file(app); };
  hooks.before_window = [&app] { wait_first_sound(app); };
  hooks.setup = [&app, &framework] { setup(app, framework); };
  hooks.close_requested = [&app] { on_close_requested(app); };
  hooks.exit = [&app] { on_exit(app); };
  hooks.second_start = [&app](std::vector<std::string> second_args, std::string second_cwd) {
    main_window::second_start(app, second_args, second_cwd);
  };
  hooks.commands = command_table();
  hooks.launch_args = std::move(launch);
  hooks.launch_dir = cwd ? cwd->string() : std::string();

  if (auto built = framework.build(*description, app, std::move(hooks)); !built)
    fatal(fmt::format("error while building {}: {}", kProductName, built.error()));
  return framework.run();
}

}  // namespace app
