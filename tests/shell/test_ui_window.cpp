// The built front end in the real window under Xvfb: the page served from the program's scheme
// starts up through the real bridge (window shown, theme applied, settings and the start-up
// file asked), and a screenshot of the window shows the themed background. Some tests run the
// page in a framework inside this process so that every command it sends is recorded (the
// Configuration drawer and the information dialogs among them); the others start the program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "settings/config.hpp"
#include "shell/framework.hpp"
#include "streams/dante/bridge.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/net.hpp"
#include "streams/livewire_peers.hpp"
#include "streams/netns_peers.hpp"
#include "streams/rtsp_peer.hpp"
#include "app/startup.hpp"
#include "support/avahi_peer.hpp"
#include "support/https_standin.hpp"
#include "remote/osc/osc_packet.hpp"
#include "support/media.hpp"
#include "support/netns.hpp"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"
#include "update/machine_info.hpp"
#include "update/update.hpp"
#include "remote/fake_control.hpp"
#include "remote/osc/osc_service.hpp"
#include "remote/peer_process.hpp"
#include "remote/remote_access.hpp"
#include "remote/ws_api/ws_api.hpp"

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <gdk/gdkx.h>

namespace ui_files {
std::span<const app::EmbeddedFile> table();
}

extern char** environ;

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

#define REQUIRE_DISPLAY() \
  if (!have_display()) GTEST_SKIP() << "no X display (run through scripts/test)"

struct Rgb {
  int r = -1, g = -1, b = -1;
  bool near(const Rgb& o, int tolerance = 3) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

// OKLCH (lightness 0..1) to 8-bit sRGB, for the colours the theme table gives.
Rgb oklch_to_srgb(double l, double c, double h_deg) {
  const double h = h_deg * M_PI / 180.0;
  const double a = c * std::cos(h), b = c * std::sin(h);
  const double l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = l - 0.0894841775 * a - 1.2914855480 * b;
  const double L = l_ * l_ * l_, M = m_ * m_ * m_, S = s_ * s_ * s_;
  const double lin[3] = {4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S,
                         -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S,
                         -0.0041960863 * L - 0.7034186147 * M + 1.7076147010 * S};
  int out[3];
  for (int i = 0; i < 3; ++i) {
    double v = std::clamp(lin[i], 0.0, 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    out[i] = static_cast<int>(std::lround(v * 255));
  }
  return {out[0], out[1], out[2]};
}

// The default look: theme "illetes" in dark mode, whose page background is surface 950.
const Rgb kIlletesDarkBackground = oklch_to_srgb(0.134, 0.005, 100);

// One pixel of an X window (0: the root window), read with ImageMagick's `import`.
Rgb window_pixel(unsigned long xid, int x, int y) {
  char command[256];
  if (xid == 0) {
    std::snprintf(command, sizeof command, "import -silent -window root -crop 1x1+%d+%d -depth 8 txt:- 2>/dev/null", x, y);
  } else {
    std::snprintf(command, sizeof command, "import -silent -window 0x%lx -crop 1x1+%d+%d -depth 8 txt:- 2>/dev/null",
                  xid, x, y);
  }
  std::string text;
  if (FILE* p = ::popen(command, "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
  }
  std::smatch m;
  static const std::regex hex("#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})");
  if (!std::regex_search(text, m, hex)) return {};
  return {std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoi(m[3], nullptr, 16)};
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// A top-level window's place and size as xdotool reports them (-1 when unknown).
Geometry window_geometry(unsigned long xid) {
  std::string text;
  std::string command = "xdotool getwindowgeometry --shell " + std::to_string(xid) + " 2>/dev/null";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
  }
  auto value = [&](const char* key) {
    std::smatch m;
    std::regex re(std::string(key) + "=(-?[0-9]+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
  };
  return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

// A point of the picture area as the screen shows it (read from the root window, so whatever
// the window manager and the toolkit put where is what counts): 20 px in from the left,
// half-way down, clear of the centred content.
Rgb screen_pixel_in_picture_area(unsigned long xid) {
  const Geometry g = window_geometry(xid);
  if (g.width <= 0 || g.height <= 0) return {};
  return window_pixel(0, g.x + 20, g.y + g.height / 2);
}

// The X windows whose title is exactly "Sorvanta Player" and that are on screen.
std::vector<unsigned long> visible_player_windows() {
  std::vector<unsigned long> ids;
  if (FILE* p = ::popen("xdotool search --onlyvisible --name '^Sorvanta Player$' 2>/dev/null", "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) ids.push_back(std::stoul(buf));
    ::pclose(p);
  }
  return ids;
}

// A rectangle of an X window as 8-bit RGB triples, row by row; empty when it could not be read.
std::vector<std::uint8_t> window_rgb(unsigned long xid, int x, int y, int w, int h) {
  char command[256];
  std::snprintf(command, sizeof command, "import -silent -window 0x%lx -crop %dx%d+%d+%d +repage -depth 8 rgb:- 2>/dev/null",
                xid, w, h, x, y);
  std::vector<std::uint8_t> bytes;
  if (FILE* p = ::popen(command, "r")) {
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    ::pclose(p);
  }
  if (bytes.size() != static_cast<std::size_t>(w) * h * 3) bytes.clear();
  return bytes;
}

// How many pixels of an RGB rectangle are within `tolerance` of a colour.
std::size_t count_colour(const std::vector<std::uint8_t>& rgb, const Rgb& colour, int tolerance = 3) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (Rgb{rgb[i], rgb[i + 1], rgb[i + 2]}.near(colour, tolerance)) ++n;
  }
  return n;
}

// A program root in a temporary folder (canonical, as the program reports its paths) with a
// 997 Hz tone at -20 dBFS of `seconds` in it, as WAV or FLAC by the name's ending.
struct RootWithTone {
  RootWithTone(const std::string& name, double seconds)
      : root(fs::canonical(dir.path())),
        tone(name.ends_with(".flac") ? test_support::make_tone_flac(root, name, seconds, 997, -20)
                                     : test_support::make_tone_wav(root, name, seconds, 997, -20)) {}
  test_support::TempDir dir;
  fs::path root, tone;
};

// The program itself (or `program`, a test build of it), started with its own home and runtime
// folders under `root`, the given arguments and `env` added; killed when this ends. With
// `capture` its standard output is read line by line through next_line().
struct PlayerProcess {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
  PlayerProcess(const fs::path& root, const std::vector<std::string>& args, std::string program = PLAYER_BIN,
                const std::vector<std::string>& env = {}, bool capture = false) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_RUNTIME_DIR=")) env_strings.push_back(kv);
    }
    env_strings.push_back("HOME=" + (root / "home").string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {std::move(program)};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipefd[2] = {-1, -1};
    if (capture && ::pipe(pipefd) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    }
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipefd[1] >= 0) ::close(pipefd[1]);
    out = pipefd[0];
  }
  // The next line of the program's output; nullopt at its end or after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The JSON of the first line "<word> <json>" within `within` (null when none came, or the
  // program ended first); `last` is the last line read.
  json record(const std::string& word, std::chrono::milliseconds within, std::string& last) {
    const std::string head = word + " ";
    for (const auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
      auto line = next_line(5s);
      if (!line) {
        if (!alive()) break;
        continue;
      }
      last = *line;
      if (line->starts_with(head)) return json::parse(line->substr(head.size()), nullptr, false);
    }
    return nullptr;
  }
  // Waits for the program to end by itself; its wait status, or nullopt after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
    }
    return std::nullopt;
  }
  // Whether it still runs; an ended program is reaped and its wait status kept.
  std::optional<int> ended;
  bool alive() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      ended = status;
    }
    return pid > 0;
  }
  ~PlayerProcess() {
    if (out >= 0) ::close(out);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// What the page driver notes the view repaints over `seconds` (its "damage" record), begun
// `settle_ms` after the page is up with `file` playing; null, with a failure, when none came.
json view_damage(const fs::path& root, const fs::path& file, int settle_ms, int seconds) {
  PlayerProcess player(root, {file.string()}, PAGE_DRIVER_APP,
                       {"PAGE_DRIVER=script",
                        "PAGE_DRIVER_SCRIPT=await sleep(" + std::to_string(settle_ms) + "); return 1;",
                        "PAGE_DRIVER_DAMAGE=" + std::to_string(seconds)},
                       true);
  if (player.pid <= 0) {
    ADD_FAILURE() << "the page driver did not start";
    return nullptr;
  }
  std::string last;
  json damage = player.record("damage", 90s, last);
  if (!damage.is_object()) {
    ADD_FAILURE() << "no damage record; last line: " << last;
    return nullptr;
  }
  std::cout << "damage: " << damage.dump() << "\n";
  return damage;
}

// Waits for the one visible window of the program; 0 when none or several appeared.
unsigned long wait_for_player_window(std::chrono::seconds timeout) {
  std::vector<unsigned long> windows;
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       (windows = visible_player_windows()).empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  return windows.size() == 1 ? windows[0] : 0;
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> names;
  std::string log;  // each command with the milliseconds since the first, for failure messages
  std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
    names.push_back(name);
    log += name + " @" + std::to_string(ms) + "ms\n";
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return names;
  }
};

// The program's command table with every command recorded as it reaches its handler. The
// window, start-up-file and settings commands are the program's own; this test creates no
// engine, meter hub or play queue, so the commands that need them answer as an idle player
// would (an empty queue, no output devices).
// `also_real` names further commands that keep their real handler.
std::vector<commands::Command> recorded(std::vector<commands::Command> table, Recorder* rec,
                                        const std::set<std::string>& also_real = {}) {
  static const std::set<std::string> kReal = {"show_main_window", "is_fullscreen", "set_fullscreen",
                                              "toggle_fullscreen", "get_startup_file", "app_version",
                                              "load_settings", "save_settings"};
  // The player's status and aspect commands, until the player is in the table.
  auto has = [&](const std::string& name) {
    return std::any_of(table.begin(), table.end(), [&](const commands::Command& c) { return c.name == name; });
  };
  if (!has("get_player_status")) table.push_back({"get_player_status", commands::Thread::main, {}, {}});
  if (!has("set_aspect_ratio")) {
    table.push_back({"set_aspect_ratio", commands::Thread::main, {{"aspect", commands::ArgType::string}}, {}});
  }
  for (auto& c : table) {
    if (!kReal.contains(c.name) && !also_real.contains(c.name)) {
      json answer = nullptr;
      if (c.name == "get_queue") answer = {{"name", ""}, {"source", ""}, {"items", json::array()}};
      if (c.name == "list_audio_devices") answer = json::array();
      if (c.name == "get_player_status") {
        answer = {{"filePath", ""}, {"isPlaying", false}, {"isPaused", false}, {"isStopped", true}, {"timeMs", 0},
                  {"durationMs", 0}, {"position", 0}, {"rate", 1}, {"volume", 80}, {"isMuted", false},
                  {"hasVideo", false}, {"videoWidth", 0}, {"videoHeight", 0}, {"aspectRatio", "auto"},
                  {"audioTracks", json::array()}, {"subtitleTracks", json::array()}, {"isLive", false},
                  {"isLooping", false}, {"queueIndex", nullptr}, {"queueLen", 0}};
      }
      c.deferred = {};
      c.handler = [answer](commands::Call&) { return commands::Reply(answer); };
    }
    if (c.handler) {
      c.handler = [h = c.handler, rec, name = c.name](commands::Call& call) {
        rec->add(name);
        return h(call);
      };
    }
    if (c.deferred) {
      c.deferred = [d = c.deferred, rec, name = c.name](commands::Call& call, commands::Responder done) {
        rec->add(name);
        d(call, std::move(done));
      };
    }
  }
  return table;
}

std::ptrdiff_t position(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : it - names.begin();
}

// Runs the main loop until `done` or the time-out; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Runs an async function body in the page and answers its JSON result (null when it failed).
json run_in_page(shell::GtkFramework& framework, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text, error;
  };
  auto* result = new Result;
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(framework.web_view()), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<Result*>(p);
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error)) {
          gchar* s = jsc_value_to_string(v);
          r->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          r->error = error ? error->message : "no value";
          g_clear_error(&error);
        }
        r->done = true;
      },
      result);
  EXPECT_TRUE(pump_until([&] { return result->done; }, 15s));
  EXPECT_EQ(result->error, "") << "the page's script failed";
  auto parsed = json::parse(result->text, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

// The built page in a window of this process, with the program's command table recorded:
// HOME and the runtime folder in a temporary folder, and an App with the fullscreen flag and
// the start-up state, to which a test may add before start(). `also_real` as for recorded().
struct PageWindow {
  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  test_support::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home.path() / "run").string()};
  // Never destroyed, like in the program.
  app::App* app = nullptr;
  Recorder* rec = new Recorder;
  shell::GtkFramework* framework = nullptr;

  PageWindow() {
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    app = new app::App();
    app->fullscreen = new app::FullscreenFlag();
    app->startup = new app::AppStartupState();
  }

  // `replaced` gives commands a handler of the test's own (recorded like the others).
  bool start(const std::set<std::string>& also_real = {},
             const std::map<std::string, commands::Handler>& replaced = {}) {
    auto* description = new app::Description(*app::build_description(ui_files::table()));
    framework = new shell::GtkFramework(shell::Options{});
    app::Hooks hooks;
    auto table = app::command_table();
    std::set<std::string> real = also_real;
    for (auto& c : table) {
      if (auto it = replaced.find(c.name); it != replaced.end()) {
        c.handler = it->second;
        real.insert(c.name);
      }
    }
    hooks.commands = recorded(std::move(table), rec, real);
    hooks.launch_args = {"sorvanta-player"};
    if (!framework->build(*description, *app, std::move(hooks))) return false;
    g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    return true;
  }

  long count(const std::string& name) { return std::ranges::count(rec->all(), name); }
};

TEST(UiWindow, ThePageStartsThroughTheRealBridgeAndPaintsItsTheme) {
  REQUIRE_DISPLAY();
  PageWindow w;
  w.app->startup->file = (w.home.path() / "clip.wav").string();
  ASSERT_TRUE(w.start());

  auto page = [&](const std::string& expression) { return run_in_page(*w.framework, "return " + expression + ";"); };

  GtkWidget* window = GTK_WIDGET(w.framework->window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }, 20s)) << "the page never showed the window";
  ASSERT_TRUE(pump_until([&] { return position(w.rec->all(), "get_startup_file") >= 0; }, 20s))
      << "the page never asked for the start-up file:\n" << w.rec->text();
  // The page acts on the answer: it loads the file.
  EXPECT_TRUE(pump_until([&] { return position(w.rec->all(), "load_media") >= 0; }, 5s)) << w.rec->text();

  auto names = w.rec->all();
  std::erase(names, "update_video_bounds");  // the picture area reports its place as it mounts
  EXPECT_EQ(names.front(), "show_main_window");
  // (configure_audio is sent without waiting and runs on the worker pool: its place varies.)
  const std::vector<std::string> order = {"show_main_window", "load_settings",    "list_audio_devices",
                                          "get_player_status", "get_queue",       "get_startup_file",
                                          "reset_meters",      "load_media"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(position(names, order[i - 1]), position(names, order[i])) << order[i] << "\n" << w.rec->text();
  }
  {
    std::lock_guard lock(w.app->startup->mutex);
    EXPECT_TRUE(w.app->startup->consumed);
  }

  EXPECT_TRUE(pump_until([&] { return page("document.querySelector('.splash') === null") == true; }, 5s));
  EXPECT_EQ(page("[document.documentElement.dataset.theme, document.documentElement.dataset.mode, "
                 "document.documentElement.lang, document.documentElement.dataset.sorvantaBridge]"),
            json({"illetes", "dark", "en", "1"}));

  // The screenshot: the window shows the theme's background, not an unpainted view (two points
  // of the picture area left of the centred audio card, between the top bar and the seek bar).
  gtk_window_present(GTK_WINDOW(window));
  pump_until([] { return false; }, 500ms);
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  const int h = gtk_widget_get_allocated_height(window);
  for (auto [x, y] : {std::pair{20, h / 2}, std::pair{20, h / 3}}) {
    Rgb pixel = window_pixel(xid, x, y);
    EXPECT_TRUE(pixel.near(kIlletesDarkBackground)) << pixel << " at " << x << "," << y << ", expected "
                                                     << kIlletesDarkBackground;
  }
}

// From the moment the window is mapped, every frame the X server holds for it shows the dark
// theme: read back from the server on every turn of the main loop until the splash has gone, so
// the frames before WebKit's first paint are seen too (a view without a colour of its own shows
// them white for as long as the page takes to draw).
TEST(UiWindow, TheWindowAppearsInTheThemesColoursFromItsFirstFrame) {
  REQUIRE_DISPLAY();
  PageWindow w;
  ASSERT_TRUE(w.start());
  GtkWidget* window = GTK_WIDGET(w.framework->window());
  struct Frames {
    bool mapped = false;
    std::chrono::steady_clock::time_point since;
    std::vector<Rgb> samples;  // the mean colour of a patch left of the splash's centred column
  } frames;
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* f = static_cast<Frames*>(p);
                     f->mapped = true;
                     f->since = std::chrono::steady_clock::now();
                     return FALSE;
                   }),
                   &frames);
  auto sample = [&] {
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int h = gtk_widget_get_allocated_height(window);
    GdkPixbuf* patch = gdk && h > 100 ? gdk_pixbuf_get_from_window(gdk, 12, h / 2 - 8, 16, 16) : nullptr;
    if (!patch) return;
    const int stride = gdk_pixbuf_get_rowstride(patch), channels = gdk_pixbuf_get_n_channels(patch);
    const guchar* px = gdk_pixbuf_get_pixels(patch);
    long sum[3] = {0, 0, 0};
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += px[y * stride + x * channels + c];
    g_object_unref(patch);
    frames.samples.push_back({int(sum[0] / 256), int(sum[1] / 256), int(sum[2] / 256)});
  };
  ASSERT_TRUE(pump_until(
      [&] {
        if (!frames.mapped) return false;
        sample();
        return std::chrono::steady_clock::now() - frames.since > 2500ms;
      },
      30s))
      << "the page never showed the window";
  ASSERT_FALSE(frames.samples.empty());
  std::string seen;
  std::size_t light = 0;
  for (const auto& c : frames.samples) {
    if (std::max({c.r, c.g, c.b}) > 80) ++light;
    std::ostringstream os;
    os << c;
    if (seen.find(os.str()) == std::string::npos) seen += os.str() + " ";
  }
  EXPECT_EQ(light, 0u) << light << " of " << frames.samples.size() << " frames were not dark; colours seen: " << seen;
  // And the last of them is the theme's own background.
  EXPECT_TRUE(frames.samples.back().near(kIlletesDarkBackground, 4)) << frames.samples.back();
}

// File names in Chinese and with emoji, as the audio card's title shows them in the real window.
// Where no installed face has the characters, each shows as a narrow box with its code inside:
// little ink, less than the full width an ideograph takes, and no colour for the emoji.
TEST(UiWindow, ChineseAndEmojiTitlesAreDrawnWithTheirOwnGlyphs) {
  REQUIRE_DISPLAY();
  PageWindow w;
  ASSERT_TRUE(w.start());
  GtkWidget* window = GTK_WIDGET(w.framework->window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }, 20s)) << "the page never showed the window";
  ASSERT_TRUE(pump_until([&] { return run_in_page(*w.framework, "return document.querySelector('.splash') === null;") == true; }, 20s));
  gtk_window_present(GTK_WINDOW(window));
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));

  const std::string ideographs = "夜曲晴空";
  const std::string emoji = "\U0001F525\U0001F34E";  // fire, red apple: strong colours in any colour face
  const std::string name = ideographs + " " + emoji;
  json status = {{"filePath", "/media/" + name + ".flac"}, {"isPlaying", true}, {"isPaused", false},
                 {"isStopped", false}, {"timeMs", 1000}, {"durationMs", 60000}, {"position", 0.02}, {"rate", 1},
                 {"volume", 80}, {"isMuted", false}, {"hasVideo", false}, {"videoWidth", 0}, {"videoHeight", 0},
                 {"aspectRatio", "auto"}, {"audioTracks", json::array()}, {"subtitleTracks", json::array()},
                 {"isLive", false}, {"isLooping", false}, {"queueIndex", nullptr}, {"queueLen", 0}};
  w.app->events->emit("player:status", status);
  // The boxes of the two runs of the title, in window pixels, once the title is settled.
  const std::string script = "const want = " + json(ideographs).dump() + ", emoji = " + json(emoji).dump() + R"(;
    const el = document.querySelector('[data-testid=track-title]');
    if (!el || el.classList.contains('pending')) return null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.textContent.indexOf(want);
      if (at < 0) continue;
      const box = (start, length) => {
        const range = document.createRange();
        range.setStart(node, start);
        range.setEnd(node, start + length);
        const r = range.getBoundingClientRect();
        return { x: Math.floor(r.left), y: Math.floor(r.top), w: Math.ceil(r.width), h: Math.ceil(r.height), width: r.width };
      };
      return { cjk: box(at, want.length), emoji: box(node.textContent.indexOf(emoji), emoji.length),
               em: parseFloat(getComputedStyle(el).fontSize) };
    }
    return null;)";
  json boxes;
  ASSERT_TRUE(pump_until([&] { return !(boxes = run_in_page(*w.framework, script)).is_null(); }, 10s))
      << "the title was not shown";

  // Ideographs are full width, one em each; the missing-glyph box is narrower.
  const double em = boxes["em"].get<double>(), run = boxes["cjk"]["width"].get<double>();
  EXPECT_NEAR(run, 4 * em, 0.1 * 4 * em) << "four ideographs take " << run << " px at " << em << " px per em";

  // On screen: ink where the ideographs are (pixels far from the box's corner, which lies on the
  // card's background), and colour where the emoji are (the title's own text is a grey).
  auto grab = [&](const json& b) { return window_rgb(xid, b["x"], b["y"], b["w"], b["h"]); };
  auto ink = [](const std::vector<std::uint8_t>& rgb) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      n += std::abs(rgb[i] - rgb[0]) + std::abs(rgb[i + 1] - rgb[1]) + std::abs(rgb[i + 2] - rgb[2]) > 120;
    return n;
  };
  auto coloured = [](const std::vector<std::uint8_t>& rgb) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      n += std::max({rgb[i], rgb[i + 1], rgb[i + 2]}) - std::min({rgb[i], rgb[i + 1], rgb[i + 2]}) > 80;
    return n;
  };
  // The page draws the title in a frame of its own once it is shown; the loop runs between the
  // screenshots (each of which holds it up) so that the frame reaches the screen.
  std::vector<std::uint8_t> cjk, emo;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    pump_until([] { return false; }, 300ms);
    cjk = grab(boxes["cjk"]);
    emo = grab(boxes["emoji"]);
    if (ink(cjk) > cjk.size() / 3 / 20 && coloured(emo) > emo.size() / 3 / 20) break;
  }
  ASSERT_FALSE(cjk.empty() || emo.empty()) << "no screenshot of " << boxes.dump();
  EXPECT_GT(ink(cjk), cjk.size() / 3 / 20) << "no ideograph drawn at " << boxes.dump();
  EXPECT_GT(coloured(emo), emo.size() / 3 / 20) << "the emoji are not drawn in colour at " << boxes.dump();
}

TEST(UiWindow, TheProgramShowsItsThemedWindowAndTheStartUpReachesTheBackEnd) {
  REQUIRE_DISPLAY();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path settings = root / "home/Library/Application Support/Quorvel/Sorvanta/Player/settings.json";
  PlayerProcess player(root, {});
  ASSERT_GT(player.pid, 0);

  // Generous: the start waits for the audio server on the main thread before the window shows.
  auto deadline = std::chrono::steady_clock::now() + 45s;
  const unsigned long xid = wait_for_player_window(45s);
  ASSERT_NE(xid, 0u) << "the program's window did not appear";

  // The page has read its settings and the output devices through the real channel; with a
  // device there it records the default one at once.
  bool saved = false;
  while (!saved && std::chrono::steady_clock::now() < deadline + 30s) {
    auto file = config::load_from(settings);
    saved = file.is_object() && file.contains("autoplayOnOpen") && file.contains("recentFiles");
    if (!saved) std::this_thread::sleep_for(100ms);
  }
  if (std::getenv("PULSE_SERVER")) {
    EXPECT_TRUE(saved) << "the page never saved its settings";
  }

  // The splash fades out; on a busy machine that takes a while.
  Rgb pixel = screen_pixel_in_picture_area(xid);
  for (auto until = std::chrono::steady_clock::now() + 15s;
       !pixel.near(kIlletesDarkBackground) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    pixel = screen_pixel_in_picture_area(xid);
  }
  EXPECT_TRUE(pixel.near(kIlletesDarkBackground)) << pixel << ", expected " << kIlletesDarkBackground;
  EXPECT_FALSE(pixel.near(Rgb{255, 255, 255}, 10));
}

TEST(UiWindow, AToneStartedWithTheProgramLightsTheMetersAndAdvancesTheTime) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server (run through scripts/test)";
  // Long enough to outlast a slow start; the program is ended as soon as the checks pass.
  const RootWithTone files("tone.wav", 60);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";

  PlayerProcess player(root, {tone.string()});
  ASSERT_GT(player.pid, 0);
  const unsigned long xid = wait_for_player_window(45s);
  ASSERT_NE(xid, 0u) << "the program's window did not appear";
  const Geometry geometry = window_geometry(xid);
  const int w = geometry.width, h = geometry.height;
  ASSERT_GT(w, 400);
  ASSERT_GT(h, 300);

  // The meter column on the right (at most 180 px wide): while the tone plays, the peak
  // meter's bars are lit in the green of the low zone, which nothing there shows in silence
  // (the silent bars are #181818; the correlation strip alone is far smaller).
  const Rgb kLowZone{0x22, 0xc5, 0x5e};
  const int column = std::min(180, w);
  std::size_t lit = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s; lit < 2000 && std::chrono::steady_clock::now() < until;) {
    lit = count_colour(window_rgb(xid, w - column, 0, column, h), kLowZone);
    if (lit < 2000) std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(lit, 2000u) << "the meters never lit up";

  // The transport bar lies between the seek bar and the bottom bar; in its right half only
  // the time readout changes while a file plays. Two changes in a row: the first could be the
  // duration arriving, the second is the time going on.
  const int left = (w - column) / 2, top = h - 70, width = w - column - left, height = 34;
  auto previous = window_rgb(xid, left, top, width, height);
  ASSERT_FALSE(previous.empty());
  int changes = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; changes < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    auto now = window_rgb(xid, left, top, width, height);
    if (!now.empty() && now != previous) {
      ++changes;
      previous = std::move(now);
    }
  }
  EXPECT_EQ(changes, 2) << "the time readout did not advance";
}

// The Configuration drawer over the real output devices (the audio server's null sink): it lists
// them with the default marked, offers only the system host (no ASIO here), and choosing the
// host again takes its default device, applies it and saves it; the engine never hears of ASIO.
TEST(UiWindow, TheConfigurationDrawerListsAndAppliesTheRealOutputDevices) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  PageWindow w;
  w.app->meter_hub = new audio_meter::LevelmeterHub(48000);
  w.app->engine = &audio_output::AudioOutputEngine::create(*w.app->meter_hub);
  ASSERT_TRUE(w.start({"list_audio_devices", "configure_audio"}));
  ASSERT_TRUE(pump_until([&] { return position(w.rec->all(), "get_startup_file") >= 0; }, 20s)) << w.rec->text();

  const std::string helpers = R"(
    const until = async (f, ms = 8000) => {
      for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 25))) {
        const v = f();
        if (v) return v;
      }
      return null;
    };
    const dialog = () => document.querySelector('[role=dialog]');
    const tab = (name) => [...dialog().querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === name);
    const selects = () => [...dialog().querySelectorAll('select')].map((s) => ({
      value: s.value, options: [...s.options].map((o) => [o.value, o.textContent]) }));
  )";
  auto opened = run_in_page(*w.framework, helpers + R"(
    await until(() => !document.querySelector('.splash'));
    window.__warnings = [];
    const warn = console.warn;
    console.warn = (...parts) => { window.__warnings.push(parts.map(String).join(' ')); warn(...parts); };
    document.querySelector('button[aria-label="Menu"]').click();
    (await until(() => [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.trim() === 'Configuration'))).click();
    await until(() => dialog());
    const system = tab('System').getAttribute('aria-selected');
    tab('Audio').click();
    await until(() => selects().length === 3 && selects()[2].options[0][0] !== '');
    return { system, selects: selects() };)");
  const auto device = w.app->engine->get_current_config().device_id;
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(opened["system"], "true");
  EXPECT_EQ(opened["selects"][1]["value"], "wasapi") << opened.dump();
  EXPECT_EQ(opened["selects"][1]["options"], json::array({json::array({"wasapi", "System Audio (PulseAudio / PipeWire)"})}))
      << opened.dump();
  // The sink the engine opened is listed, chosen and marked as the default one.
  EXPECT_EQ(opened["selects"][2]["value"], device) << opened.dump();
  const auto& listed = opened["selects"][2]["options"];
  EXPECT_NE(std::ranges::find(listed, json::array({device, device + " (Default Output Device)"})), listed.end())
      << opened.dump();

  const auto applied_before = std::ranges::count(w.rec->all(), "configure_audio");
  auto switched = run_in_page(*w.framework, helpers + R"(
    const host = dialog().querySelectorAll('select')[1];
    host.value = 'wasapi';
    host.dispatchEvent(new Event('change', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 100));
    await until(() => selects()[1].value === 'wasapi' && selects().length === 3);
    await new Promise((r) => setTimeout(r, 300));
    return { selects: selects(), warnings: window.__warnings };)");
  EXPECT_EQ(switched["selects"].size(), 3u) << "the ASIO controls showed: " << switched.dump();
  EXPECT_EQ(switched["selects"][1]["value"], "wasapi") << switched.dump();
  EXPECT_EQ(switched["selects"][2]["value"], device) << switched.dump();
  EXPECT_EQ(switched["warnings"], json::array()) << "a failed configure_audio means ASIO reached the engine";
  EXPECT_GT(std::ranges::count(w.rec->all(), "configure_audio"), applied_before) << w.rec->text();
  const fs::path settings = w.home.path() / "Library/Application Support/Quorvel/Sorvanta/Player/settings.json";
  EXPECT_TRUE(pump_until(
      [&] {
        auto file = config::load_from(settings);
        return file.value("audioHost", "") == "wasapi" && file.value("audioDeviceId", "") == device;
      },
      5s))
      << config::load_from(settings).dump();

  // The Remote tab opens (its contents: TheRemoteTabShowsAndChangesTheRemoteServices).
  auto remote = run_in_page(*w.framework, helpers + R"(
    tab('Remote').click();
    await new Promise((r) => setTimeout(r, 300));
    return { opened: !!dialog().querySelector('[role=tabpanel]') };)");
  EXPECT_EQ(remote["opened"], true) << remote.dump();
}

// Script helpers of the page: wait for a condition, open a dialog from the top bar's menu.
constexpr const char* kPageHelpers = R"(
  const until = async (f, ms = 8000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 25))) {
      const v = f();
      if (v) return v;
    }
    return null;
  };
  const fromMenu = async (entry) => {
    document.querySelector('button[aria-label="Menu"]').click();
    const item = await until(() => [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.trim() === entry));
    item.click();
  };
)";

// Script helpers for the Remote tab of the Configuration drawer (after kPageHelpers).
constexpr const char* kRemoteTabHelpers = R"(
  const dialog = () => document.querySelector('[role=dialog]');
  const tab = (name) => [...dialog().querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === name);
  const panel = () => dialog().querySelector('[role=tabpanel]');
  const field = (name) => panel()?.querySelector(`[id$="-${name}"]`);
  const badges = () => [...panel().querySelectorAll('.badge')].map((b) => b.textContent.trim());
)";

// The Configuration drawer's Remote tab over the real remote commands and services (a stand-in
// player behind them): it shows the stored allowed senders, OSC targets and Control API token
// (masked until revealed) with both services running, and a change made in the tab is checked,
// stored (the file stays private) and applied at once.
TEST(UiWindow, TheRemoteTabShowsAndChangesTheRemoteServices) {
  REQUIRE_DISPLAY();
  PageWindow w;
  const std::uint16_t osc_port = test_support::free_udp_port();
  const std::uint16_t ws_port = test_support::free_tcp_port();
  const fs::path settings = w.home.path() / "Library/Application Support/Quorvel/Sorvanta/Player/settings.json";
  fs::create_directories(settings.parent_path());
  ASSERT_TRUE(config::save_to(settings, json{{"remote", {{"allow", {"192.168.10.*"}}}},
                                             {"osc", {{"enabled", true}, {"port", osc_port}, {"targets", {"127.0.0.1:9001"}}}},
                                             {"wsApi", {{"enabled", true}, {"port", ws_port}, {"token", "studio-token"}}}}));
  auto* control = new test_support::FakeControl;
  w.app->remote_access = new remote_access::RemoteAccess(remote_access::RemoteAccess::from_settings());
  w.app->osc = new osc::OscService(*control, *w.app->remote_access);
  osc::start_from_settings(*w.app->osc);
  w.app->ws_api = new ws_api::WsApi(*control, ws_api::senders_of(*w.app->remote_access));
  ws_api::start_from_settings(*w.app->ws_api);
  ASSERT_TRUE(w.start({"get_remote_settings", "set_remote_settings", "get_osc_settings", "set_osc_settings", "osc_status",
                       "get_ws_settings", "set_ws_settings", "ws_status"}));
  ASSERT_TRUE(pump_until([&] { return w.count("get_startup_file") > 0; }, 20s)) << w.rec->text();

  const std::string helpers = std::string(kPageHelpers) + kRemoteTabHelpers;
  auto shown = run_in_page(*w.framework, helpers + R"(
    await until(() => !document.querySelector('.splash'));
    window.__warnings = [];
    const warn = console.warn;
    console.warn = (...parts) => { window.__warnings.push(parts.map(String).join(' ')); warn(...parts); };
    await fromMenu('Configuration');
    await until(() => dialog());
    tab('Remote').click();
    await until(() => field('allow'));
    await until(() => badges().length === 2 && badges().every((b) => b === 'Running'));
    const token = field('token');
    const before = token.type;
    panel().querySelector('button.reveal').click();
    await until(() => token.type === 'text');
    return { allow: field('allow').value, targets: field('targets').value, badges: badges(),
             token: token.value, masked: before, revealed: token.type, warnings: window.__warnings };)");
  EXPECT_EQ(shown, json({{"allow", "192.168.10.*"}, {"targets", "127.0.0.1:9001"}, {"badges", {"Running", "Running"}},
                         {"token", "studio-token"}, {"masked", "password"}, {"revealed", "text"},
                         {"warnings", json::array()}}))
      << w.rec->text();

  const auto added = *remote_access::IpAddr::parse("10.1.2.3");
  EXPECT_FALSE(w.app->remote_access->permits(added));
  auto changed = run_in_page(*w.framework, helpers + R"(
    const allow = field('allow');
    allow.value = '192.168.10.*\n 10.1.2.3 \n';
    allow.dispatchEvent(new Event('input', { bubbles: true }));
    allow.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => allow.value === '192.168.10.*\n10.1.2.3');
    const osc = panel().querySelector('input[type=checkbox]');
    osc.click();
    await until(() => badges()[0] === 'Off');
    const token = field('token');
    token.value = ' new-token ';
    token.dispatchEvent(new Event('input', { bubbles: true }));
    token.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => token.value === 'new-token');
    await new Promise((r) => setTimeout(r, 200));
    return { allow: allow.value, badges: badges(), token: token.value, warnings: window.__warnings };)");
  EXPECT_EQ(changed, json({{"allow", "192.168.10.*\n10.1.2.3"}, {"badges", {"Off", "Running"}}, {"token", "new-token"},
                           {"warnings", json::array()}}))
      << w.rec->text();
  EXPECT_TRUE(w.app->ws_api->status().running);
  EXPECT_TRUE(w.app->remote_access->permits(added));
  EXPECT_FALSE(w.app->osc->status().running);
  const auto stored = config::load_from(settings);
  EXPECT_EQ(stored["remote"]["allow"], json({"192.168.10.*", "10.1.2.3"})) << stored.dump();
  EXPECT_EQ(stored["osc"]["enabled"], false) << stored.dump();
  EXPECT_EQ(stored["wsApi"]["token"], "new-token");
  EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UiWindow, TheInformationDialogsInTheRealWindowAndNewsFramesReachNoCommand) {
  REQUIRE_DISPLAY();
  PageWindow w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.framework->window())); }, 20s));
  ASSERT_TRUE(pump_until([&] { return w.count("get_startup_file") > 0; }, 20s)) << w.rec->text();
  ASSERT_EQ(run_in_page(*w.framework,
                        std::string(kPageHelpers) + "return !!(await until(() => !document.querySelector('.splash')));"),
            true);

  // About asks the back end for its version on opening and shows it; the serial is recorded
  // here (null), so it stays a dash.
  const long versions_before = w.count("app_version");
  auto about = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await fromMenu('About');
    const panel = await until(() => document.querySelector('.drawer-panel .version'));
    await new Promise((r) => setTimeout(r, 300));
    return { version: panel?.textContent, serial: document.querySelector('.drawer-panel .serial')?.textContent };)");
  EXPECT_EQ(about, json({{"version", "35.1009"}, {"serial", "—"}}));
  EXPECT_EQ(w.count("app_version"), versions_before + 1) << w.rec->text();

  // The version opens History, whose framed page takes the page's colours in this web view
  // too: its background is the page's card colour.
  auto history = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    document.querySelector('.drawer-panel .version').click();
    const frame = await until(() => document.querySelector('.drawer-panel iframe'));
    const style = await until(() => frame?.contentDocument?.querySelector('.version') &&
                                    frame.contentDocument.getElementById('sv-manual-theme'));
    const probe = document.createElement('div');
    probe.style.color = 'var(--bg-card)';
    document.body.append(probe);
    const card = getComputedStyle(probe).color;
    probe.remove();
    return { themed: /--accent: [^;]+;/.test(style?.textContent ?? ''),
             background: getComputedStyle(frame.contentDocument.body).backgroundColor === card ? 'card' : card };)");
  EXPECT_EQ(history, json({{"themed", true}, {"background", "card"}}));

  // News: the probe is recorded here (null, not true), so the frame shows the version history.
  auto news = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await until(() => document.querySelector('.drawer-panel .version'));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await until(() => !document.querySelector('.drawer-panel'));
    await fromMenu('News');
    const frame = await until(() => document.querySelector('.centred-backdrop iframe'));
    const loaded = await until(() => frame?.contentDocument?.querySelector('.version'));
    return { src: frame?.getAttribute('src'), sandbox: frame?.getAttribute('sandbox'), first: loaded?.textContent,
             toasts: document.querySelectorAll('.toaster .toast').length };)");
  EXPECT_EQ(news, json({{"src", "/history.html"}, {"sandbox", "allow-scripts allow-same-origin"}, {"first", "35.1009"},
                        {"toasts", 0}}));

  // The framed document has no bridge: no message handler, no bridge script, and a command it
  // sends, on its own window or by message to the page, is neither answered nor run. The same
  // command from the page itself is, so the channel is there to be reached.
  auto framed = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    const frame = document.querySelector('.centred-backdrop iframe');
    const fw = frame.contentWindow;
    const seen = [];
    fw.addEventListener('sorvanta:reply', () => seen.push('frame-reply'));
    fw.eval(`
      const ask = (id) => JSON.stringify({ id, cmd: 'open_url', args: { url: 'https://framed.invalid/' } });
      window.dispatchEvent(new CustomEvent('sorvanta:invoke', { detail: ask(9001) }));
      parent.postMessage(ask(9002), '*');
    `);
    const handler = (() => { try { return !!fw.webkit?.messageHandlers?.sorvanta; } catch { return false; } })();
    await new Promise((r) => setTimeout(r, 500));
    const topReply = new Promise((resolve) => {
      window.addEventListener('sorvanta:reply', (e) => { if (JSON.parse(e.detail).id === 9003) resolve(true); });
      setTimeout(() => resolve(false), 3000);
    });
    window.dispatchEvent(new CustomEvent('sorvanta:invoke', {
      detail: JSON.stringify({ id: 9003, cmd: 'open_url', args: { url: 'https://top.invalid/' } }) }));
    return { handler, bridge: fw.document.documentElement.dataset.sorvantaBridge ?? null, seen,
             top: await topReply };)");
  EXPECT_EQ(framed, json({{"handler", false}, {"bridge", nullptr}, {"seen", json::array()}, {"top", true}}));
  EXPECT_EQ(w.count("open_url"), 1) << "only the page's own command may run:\n" << w.rec->text();
}

// The update control, About's serial and the Feedback form in the real window, on the back
// end's own commands: the check and the download run the real update functions against an
// HTTPS stand-in (its manifest offers 35.1010 and a verified installer, after 3 s), the serial
// is the real one, and the feedback mail is refused for want of a relay account (nothing
// leaves this machine). While the manifest is awaited the window's main loop keeps turning
// and the control shows "Checking…"; after the download it says where the installer is.
TEST(UiWindow, TheUpdateToastAboutsSerialAndTheFeedbackFormReachTheBackEnd) {
  REQUIRE_DISPLAY();
  test_support::HttpsStandin server;
  test_support::TempDir tmp;
  const std::string folder = server.base() + "/updates/player/";
  const std::string installer = "installer bytes";
  server.routes({{"/updates/player/macos_version.txt",
                  json::array({{{"delay", 3.0},
                                {"body", "35.1010\n" + folder + "x.pkg\n" + update::sha256_hex(installer) + "\n"}}})},
                 {"/updates/player/x.pkg", json::array({{{"body", installer}}})}});
  update::Transport transport;
  transport.ca_file = server.ca_file();
  transport.temp_folder = tmp.path();
  // The main loop's turns, from before the window exists, and the check's start and end.
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> turns;
  struct Ticker {
    guint id;
    ~Ticker() { g_source_remove(id); }
  } ticker{g_timeout_add(10, [](gpointer data) -> gboolean {
    static_cast<std::vector<Clock::time_point>*>(data)->push_back(Clock::now());
    return G_SOURCE_CONTINUE;
  }, &turns)};
  std::atomic<Clock::rep> check_began{0}, check_ended{0};
  PageWindow w;
  ASSERT_TRUE(w.start({"machine_serial", "send_feedback"},
                      {{"check_update",
                        [&](commands::Call&) {
                          check_began = Clock::now().time_since_epoch().count();
                          auto r = update::check_for_update(folder + "macos_version.txt", update::kProgramVersion, transport);
                          check_ended = Clock::now().time_since_epoch().count();
                          return r ? commands::ok(update::to_json(*r)) : commands::fail(r.error());
                        }},
                       {"run_update", [&](commands::Call& call) {
                          return commands::from_expected(update::run_update_process(
                              commands::arg<std::string>(call, "url"), commands::arg<std::string>(call, "sha256"), folder,
                              transport));
                        }}}));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.framework->window())); }, 20s));
  ASSERT_TRUE(pump_until([&] { return w.count("get_startup_file") > 0; }, 20s)) << w.rec->text();

  // The start-up check is under way: the page answers and shows it.
  ASSERT_TRUE(pump_until([&] { return check_began != 0; }, 20s));
  EXPECT_EQ(run_in_page(*w.framework, "return document.querySelector('.bottombar .muted')?.textContent ?? null;"),
            json("Checking\u2026"));
  EXPECT_EQ(check_ended, 0) << "the page was answered only after the check";
  ASSERT_TRUE(pump_until([&] { return check_ended != 0; }, 20s));
  pump_until([] { return false; }, 100ms);
  Clock::duration longest{};
  const Clock::time_point began{Clock::duration(check_began.load())}, ended{Clock::duration(check_ended.load())};
  for (std::size_t i = 1; i < turns.size(); ++i)
    if (turns[i] > began && turns[i - 1] < ended) longest = std::max(longest, turns[i] - turns[i - 1]);
  // The request took 3 s; on the main thread it would have stopped the loop for all of it.
  EXPECT_GE(ended - began, 2900ms);
  EXPECT_LT(longest, 1s) << "the main loop stood still for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  std::cerr << "longest main-loop pause during the update check: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";

  // The start-up check finds 35.1010; the bottom bar offers it, and choosing it downloads.
  auto offered = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    const button = await until(() => document.querySelector('.bottombar .update.available'), 15000);
    if (!button) return null;
    const title = button.getAttribute('title');
    button.click();
    const toast = await until(() => [...document.querySelectorAll('.toaster .toast')].find(
      (t) => t.textContent.includes('Downloading')));
    return { title, toast: !!toast };)");
  EXPECT_EQ(offered, json({{"title", "35.1009 \u2192 35.1010"}, {"toast", true}})) << w.rec->text();
  const fs::path stored = tmp.path() / "sorvanta_player_update";
  ASSERT_TRUE(pump_until([&] { return fs::exists(stored); }, 20s)) << w.rec->text();
  EXPECT_EQ(test_support::read_file(stored), installer);
  EXPECT_EQ(w.count("check_update"), 1);
  EXPECT_EQ(w.count("run_update"), 1);
  // The control no longer claims a download: the installer is ready, and it says where.
  auto ready = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    const shown = await until(() => document.querySelector('.bottombar .update.ready'));
    if (!shown) return document.querySelector('.bottombar')?.textContent ?? null;
    const toast = await until(() => [...document.querySelectorAll('.toaster .toast')].find(
      (t) => t.textContent.includes('sorvanta_player_update')));
    return { text: shown.textContent, title: shown.getAttribute('title'), toast: !!toast,
             downloading: document.querySelector('.bottombar').textContent.includes('Downloading') };)");
  EXPECT_EQ(ready, json({{"text", "Installer ready"},
                         {"title", "The installer is saved as sorvanta_player_update in the temporary folder. "
                                   "Install it, then restart the player."},
                         {"toast", true},
                         {"downloading", false}}));

  auto about = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await fromMenu('About');
    const serial = await until(() => {
      const s = document.querySelector('.drawer-panel .serial')?.textContent ?? '';
      return s.startsWith('KWEN') ? s : null;
    });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await until(() => !document.querySelector('.drawer-panel'));
    return serial;)");
  ASSERT_TRUE(about.is_string()) << about.dump();
  // The page shows it in groups of four.
  std::string shown = about.get<std::string>();
  EXPECT_EQ(shown.size(), 34u) << shown;
  std::erase(shown, '-');
  EXPECT_EQ(shown, machine_info::HARDWARE_SERIAL.get());

  auto sent = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await fromMenu('Feedback');
    const area = await until(() => document.querySelector('.drawer-panel textarea'));
    area.value = 'The meters look right.';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    const send = await until(() => {
      const b = document.querySelector('.drawer-panel button.send');
      return b && !b.disabled ? b : null;
    });
    send.click();
    const status = await until(() => document.querySelector('.drawer-panel .status')?.textContent, 15000);
    return status;)");
  ASSERT_TRUE(sent.is_string()) << sent.dump();
  EXPECT_TRUE(sent.get<std::string>().ends_with("feedback could not be sent: no relay account is configured"))
      << sent.get<std::string>();
  EXPECT_EQ(w.count("send_feedback"), 1);
}

// How a wait status reads in a failure message.
std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// "mm:ss" or "h:mm:ss" in seconds; -1 for anything else.
int seconds_of(const json& text) {
  if (!text.is_string()) return -1;
  std::smatch m;
  const std::string t = text.get<std::string>();
  static const std::regex clock("^(?:([0-9]+):)?([0-9]{1,2}):([0-9]{2})$");
  if (!std::regex_match(t, m, clock)) return -1;
  return (m[1].matched ? std::stoi(m[1]) * 3600 : 0) + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// The operator's walk, several hundred rounds, in the program's real window with a file
// playing: every drawer opened and closed (the Configuration drawer, whose pool commands
// answer from worker threads, in every round), full screen on and off, volume and time
// stepped, themes, modes and languages switched, all through the page's own controls. The
// program stays alive, its memory stays flat (the web process's bounded), and closing the
// window at the end saves the window state.
TEST(UiWindow, TheOperatorsWalkRoundAfterRoundLeavesTheProgramAliveAndItsMemoryFlat) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 900);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  const char* wanted = std::getenv("SORVANTA_SOAK_ROUNDS");
  const int rounds = wanted ? std::atoi(wanted) : 300;

  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP,
                       {"PAGE_DRIVER=soak", "PAGE_DRIVER_ROUNDS=" + std::to_string(rounds)}, true);
  ASSERT_GT(player.pid, 0);

  struct Sample {
    int round;
    long ui_kb, web_kb;
  };
  std::vector<Sample> memory;
  std::string failures, last;
  int done_rounds = 0;
  bool started = false, done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + rounds * 3 / 2);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto line = player.next_line(5s);
    if (!line) {
      if (!player.alive()) break;
      continue;
    }
    last = *line;
    auto space = line->find(' ');
    const std::string word = line->substr(0, space);
    if (word == "start") started = true;
    if (word == "done") done = true;
    if (word != "round") continue;
    auto rest = line->substr(space + 1);
    const int n = std::stoi(rest);
    auto record = json::parse(rest.substr(rest.find(' ') + 1), nullptr, false);
    done_rounds = n;
    if (!record.value("ok", false) && failures.size() < 2000) failures += *line + "\n";
    const auto& m = record["memory"];
    if (n == 1 || n % 25 == 0) memory.push_back({n, m.value("uiKb", -1L), m.value("webKb", -1L)});
  }
  ASSERT_TRUE(started) << "the page never came up with its file playing; last line: " << last;

  std::string series;
  for (const auto& s : memory)
    series += "round " + std::to_string(s.round) + ": program " + std::to_string(s.ui_kb / 1024) + " MiB, page " +
              std::to_string(s.web_kb / 1024) + " MiB\n";
  std::cout << series;
  ASSERT_TRUE(done) << "the program died or stalled after " << done_rounds << " of " << rounds << " rounds ("
                    << (player.alive() ? std::string("still running") : describe_status(player.ended.value_or(0)))
                    << "); last line: " << last;
  EXPECT_EQ(failures, "") << "rounds in which the page did not do what was asked";

  // Closing the window ends the program normally, with the window state saved.
  auto status = player.wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  const fs::path state = root / "home/Library/Application Support/Quorvel/Sorvanta/Player/window-state.json";
  const auto saved = config::load_from(state);
  EXPECT_TRUE(saved.contains("main") && saved["main"].value("width", 0) >= 960) << saved.dump();

  // After the first 50 rounds (caches, fonts, every theme and language seen once) the program
  // stays flat: it grows by no more than a quarter or 64 MiB. The web process keeps growing
  // slowly (about 0.2 MiB a round here, most of it what each opening of the Configuration
  // drawer leaves in the engine; the restyle caches of theme, mode and language changes are
  // given back under the view's memory-pressure rules); it must stay below twice its size
  // after the warm-up.
  ASSERT_GE(memory.size(), 3u);
  const auto warm = std::ranges::find_if(memory, [](const Sample& s) { return s.round >= 50; });
  ASSERT_NE(warm, memory.end());
  const Sample& end = memory.back();
  ASSERT_GT(warm->ui_kb, 0);
  ASSERT_GT(warm->web_kb, 0);
  EXPECT_LT(end.ui_kb - warm->ui_kb, std::max(warm->ui_kb / 4, 64L * 1024)) << "the program grew\n" << series;
  EXPECT_LT(end.web_kb, 2 * warm->web_kb) << "the web process grew\n" << series;
}

// The page driver's memory readings in "events" mode ("events N {...}" after every five
// hundred events, "done {...}" two seconds after the last): the anonymous memory of the web
// process and of the program's own process in kB, by the events sent (events + 1 for "done").
struct EventReadings {
  std::map<long, long> web_kb, program_kb;
  std::string series, last;
  bool done = false;
};

EventReadings read_event_readings(PlayerProcess& player, long events, std::chrono::seconds within) {
  EventReadings r;
  static const std::regex events_line(R"(^(events ([0-9]+)|done) (\{.*\})$)");
  for (const auto deadline = std::chrono::steady_clock::now() + within; !r.done && std::chrono::steady_clock::now() < deadline;) {
    auto line = player.next_line(5s);
    if (!line) {
      if (!player.alive()) break;
      continue;
    }
    r.last = *line;
    std::smatch m;
    if (!std::regex_match(*line, m, events_line)) continue;
    r.done = m[1] == "done";
    const long at = r.done ? events + 1 : std::stol(m[2]);
    const auto memory = json::parse(m[3].str(), nullptr, false);
    r.web_kb[at] = memory.is_object() ? memory.value("webAnonKb", -1L) : -1L;
    r.program_kb[at] = memory.is_object() ? memory.value("uiAnonKb", -1L) : -1L;
    r.series += (r.done ? std::string("after") : std::to_string(at)) + ": web " + std::to_string(r.web_kb[at] / 1024) +
                " MiB, program " + std::to_string(r.program_kb[at] / 1024) + " MiB\n";
  }
  return r;
}

// The engine collects its garbage in steps, tens of MiB apart: what a stretch of readings
// comes down to is what stays. The lowest reading from `from` to `to` events, or -1.
long lowest_reading(const std::map<long, long>& kb, long from, long to) {
  long low = -1;
  for (auto it = kb.lower_bound(from); it != kb.end() && it->first <= to; ++it)
    if (it->second > 0 && (low < 0 || it->second < low)) low = it->second;
  return low;
}

// Back-end events, meter snapshots and player status each with values of their own, pushed
// into the real page through the window's event sink at twenty times the status publisher's
// rate while a file plays (the events of an hour in a few seconds each thousand): after a
// warm-up the web process's heap stays where it was. Each event costs the engine what it
// carries, not a script of its own to parse, compile and keep.
TEST(UiWindow, ThousandsOfEventsIntoThePageLeaveBothProcessesHeapsFlat) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 300);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  constexpr long kEvents = 16000, kWarm = 4000;
  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP,
                       {"PAGE_DRIVER=events", "PAGE_DRIVER_EVENTS=" + std::to_string(kEvents), "PAGE_DRIVER_RATE=800"},
                       true);
  ASSERT_GT(player.pid, 0);

  // The program's own process hands every event to WebKit.
  const auto r = read_event_readings(player, kEvents, 180s);
  ASSERT_TRUE(r.done) << "the page never took the events; last line: " << r.last;
  for (const auto* kb : {&r.web_kb, &r.program_kb}) {
    const char* who = kb == &r.web_kb ? "the web process's" : "the program's own";
    const long warm = lowest_reading(*kb, kWarm - 1000, kWarm + 1000), end = lowest_reading(*kb, kEvents - 2000, kEvents + 1);
    ASSERT_GT(warm, 0) << who << "\n" << r.series;
    ASSERT_GT(end, 0) << who << "\n" << r.series;
    // At most 1 MiB for each thousand events after the warm-up.
    EXPECT_LT(end - warm, (kEvents - kWarm) / 1000 * 1024) << who << " heap grew\n" << r.series;
  }
  auto status = player.wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

// The real window, with the focus, playing a tone while meter snapshots and player status come
// at about the rate of the program's own publisher: two minutes of what a control room leaves
// running for days. The meters draw on every frame, so the page allocates all the time; its
// engine must collect its whole heap, not only the newest objects, or what survives each small
// collection piles up frame after frame. Once warmed up, the web process's heap stays where it
// was.
TEST(UiWindow, MinutesOfMetersDrawingInTheFocusedWindowLeaveTheWebProcessHeapFlat) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 300);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  constexpr long kEvents = 4500, kRate = 36;
  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP,
                       {"PAGE_DRIVER=events", "PAGE_DRIVER_EVENTS=" + std::to_string(kEvents),
                        "PAGE_DRIVER_RATE=" + std::to_string(kRate)},
                       true);
  ASSERT_GT(player.pid, 0);

  // A reading after every five hundred events (about 14 s).
  const auto r = read_event_readings(player, kEvents, 240s);
  ASSERT_TRUE(r.done) << "the page never took the events; last line: " << r.last;
  // The first half minute warms up; the last half minute is what stays.
  const long warm = lowest_reading(r.web_kb, 1000, 2000), end = lowest_reading(r.web_kb, kEvents - 1000, kEvents + 1);
  ASSERT_GT(warm, 0) << r.series;
  ASSERT_GT(end, 0) << r.series;
  // Flat, but for what a busy machine's allocator and caches add meanwhile (about 3 MiB seen);
  // an old generation left to pile up grows by 9 MiB and more in these two minutes.
  EXPECT_LT(end - warm, 6 * 1024) << "the web process's heap grew while the meters drew\n" << r.series;
  auto status = player.wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

// The operator recolours the real window again and again, through the top bar's own controls:
// a theme from the list, then the light or dark mode, six hundred changes in all. Every change
// of the root's custom properties restyles the whole page, and the engine keeps caches of each
// restyle that it gives back only when its memory-pressure rules say so; under the engine's
// defaults that is from about a gigabyte on a large machine, and the web process grows by about
// 0.17 MiB a change (100 MiB here). Shortly after the last change the web process is back
// near its working size.
TEST(UiWindow, HundredsOfThemeAndModeChangesLeaveTheWebProcessNearItsWorkingSize) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 300);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  // The changes, then a quarter minute for the engine's next look at its memory.
  const std::string body = R"JS(
    const list = () => pops()[0].querySelectorAll('[role=option]');
    let changes = 0;
    for (let i = 0; i < 600; i++) {
      if (i % 2) {
        document.querySelector('#kwen-topbar .triggers > button.trigger').click();
      } else {
        pops()[0].querySelector('button').click();
        const options = await until(() => (list().length ? list() : null));
        if (!options) break;
        options[(i / 2) % options.length].click();
      }
      ++changes;
      await sleep(20);
    }
    await sleep(15000);
    return { changes, theme: document.documentElement.dataset.theme };
  )JS";
  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP, {"PAGE_DRIVER=script", "PAGE_DRIVER_SCRIPT=" + body}, true);
  ASSERT_GT(player.pid, 0);

  long start_kb = -1, end_kb = -1;
  std::string last, result;
  for (const auto deadline = std::chrono::steady_clock::now() + 150s; end_kb < 0 && std::chrono::steady_clock::now() < deadline;) {
    auto line = player.next_line(5s);
    if (!line) {
      if (!player.alive()) break;
      continue;
    }
    last = *line;
    const auto space = line->find(' ');
    const std::string word = line->substr(0, space);
    if (space == std::string::npos) continue;
    const auto record = json::parse(line->substr(space + 1), nullptr, false);
    if (word == "start" && record.is_object()) start_kb = record.value("webAnonKb", -1L);
    if (word == "script") result = record.dump();
    if (word == "memory" && record.is_object()) end_kb = record.value("webAnonKb", -1L);
  }
  ASSERT_GT(start_kb, 0) << "the page never came up with its file playing; last line: " << last;
  ASSERT_GT(end_kb, 0) << "the changes did not finish; last line: " << last;
  const auto answer = json::parse(result, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << result;
  EXPECT_EQ(answer.value("changes", 0), 600) << result;
  std::cout << "web process: " << start_kb / 1024 << " MiB at the start, " << end_kb / 1024 << " MiB after the changes\n";
  // Within 40 MiB of where it started: the engine's caches released from 80 MiB on leave room
  // for what a first sight of every theme adds.
  EXPECT_LT(end_kb - start_kb, 40L * 1024) << "the web process went from " << start_kb / 1024 << " to " << end_kb / 1024
                                           << " MiB";
}

// What a steady tone repaints in the real window once the meters have settled: the time label
// ticks every second, the seek bar creeps, the disc's note turns and the goniometer draws, and
// each of those repaints its own small part. A draw that repaints most of the view means a
// change in one of them was laid out as a change of the whole player area.
TEST(UiWindow, ASteadyToneRepaintsOnlyTheSmallPartsThatChange) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 120);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  // Six seconds for the loudness windows to fill, then four of the time label ticking.
  const json damage = view_damage(root, tone, 6000, 4);
  ASSERT_TRUE(damage.is_object());
  ASSERT_GT(damage.value("draws_per_s", 0.0), 0.0) << damage.dump();
  // The transport bar alone is about a twentieth of the view; the player area is nine tenths.
  EXPECT_LT(damage.value("largest_draw_share", 1.0), 0.25) << damage.dump();
}

// With a programme that moves (pink noise under a tremolo) the meter column changes in every
// frame. Each change the engine keeps as rectangles in bands of rows, so every rectangle is cut
// where another's rows begin or end (the disc's turning note cuts the level bars in three);
// past ten in a frame it repaints their whole bounds. The two level bars are repainted as one
// rectangle, so a usual frame has five: the goniometer, the note, the pair in three pieces.
// Drawn one bar at a time they made eight, and many more frames went past ten.
TEST(UiWindow, AMovingSignalsFramesKeepTheirChangedRectanglesFew) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path noise = root / "noise.wav";
  ASSERT_TRUE(test_support::run_quiet("sox -n -r 48000 -b 16 -c 2 '" + noise.string() +
                                      "' synth 120 pinknoise tremolo 3 60 vol 0.5"));
  const json damage = view_damage(root, noise, 3000, 5);
  ASSERT_TRUE(damage.is_object());
  // The number of rectangles most draws have.
  std::string usual;
  int most = 0;
  const auto counts = damage.find("rects_per_draw");
  ASSERT_NE(counts, damage.end()) << damage.dump();
  for (auto it = counts->begin(); it != counts->end(); ++it)
    if (it->get<int>() > most) most = it->get<int>(), usual = it.key();
  ASSERT_GT(most, 0) << damage.dump();
  EXPECT_LE(std::stoi(usual), 6) << damage.dump();
}

// A discovery flood into the real window: two threads send lists as fast as they can through
// the discovery's coalescing sink, each list longer than the one before. The page receives a
// few of them, at most one per quarter second, and the last it receives is the newest.
TEST(UiWindow, AFloodOfStreamListsReachesThePageAsAFewTheLastTheNewest) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 300);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  constexpr long kLists = 600;
  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP,
                       {"PAGE_DRIVER=lists", "PAGE_DRIVER_LISTS=" + std::to_string(kLists)}, true);
  ASSERT_GT(player.pid, 0);
  std::string last;
  json result = player.record("lists", 180s, last);
  ASSERT_TRUE(result.is_object()) << "the flood never ended; last line: " << last;
  std::cout << result.dump() << "\n";
  const auto& page = result["page"];
  ASSERT_TRUE(page.is_object()) << result.dump();
  // The lists span the sending and the second after it.
  const double span_ms = result.value("sendingMs", 0.0) + 1000.0;
  EXPECT_GE(page.value("received", 0), 1) << result.dump();
  EXPECT_LE(page.value("received", 0), static_cast<int>(span_ms / 250.0) + 2) << result.dump();
  EXPECT_EQ(page.value("last", 0L), kLists) << result.dump();
  auto status = player.wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
}

// The page's process killed while a file plays: the page is loaded again and shows the same
// file, a later time and live meters, and the sound on the output never stops.
TEST(UiWindow, APageWhoseProcessDiedComesBackWhileTheSoundGoesOn) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.flac", 120);
  const fs::path &root = files.root, &tone = files.tone;
  ASSERT_TRUE(fs::exists(tone)) << "sox did not make the tone";
  PlayerProcess player(root, {tone.string()}, PAGE_DRIVER_APP, {"PAGE_DRIVER=probe"}, true);
  ASSERT_GT(player.pid, 0);

  auto loudness_lit = [](const json& page) { return page["meter"].is_number() && page["meter"].get<double>() > 0; };
  auto playing = [&](const json& page) {
    return page.value("ready", false) && page["file"] == "tone.flac" && seconds_of(page["time"]) >= 1 &&
           loudness_lit(page);
  };
  // The next probe that satisfies `ok`; null when the program ended or time ran out.
  std::string last;
  auto wait_page = [&](const std::function<bool(const json&)>& ok, std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      auto line = player.next_line(2s);
      if (!line) {
        if (!player.alive()) return json();
        continue;
      }
      last = *line;
      if (!line->starts_with("page ")) continue;
      auto page = json::parse(line->substr(5), nullptr, false);
      if (page.is_object() && ok(page)) return page;
    }
    return json();
  };

  const json before = wait_page(playing, 60s);
  ASSERT_TRUE(before.is_object()) << "the page never showed the file playing; last line: " << last;
  const pid_t web = before.value("webPid", -1);
  ASSERT_GT(web, 0) << before.dump();

  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  std::this_thread::sleep_for(1500ms);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(web, SIGKILL), 0);

  const json after = wait_page(
      [&](const json& page) {
        return page.value("reloads", 0) >= 1 && page.value("webPid", -1) != web && playing(page) &&
               seconds_of(page["time"]) > seconds_of(before["time"]);
      },
      45s);
  ASSERT_TRUE(after.is_object()) << "the page did not come back; last line: " << last;
  const auto back_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto samples = recorder.stop();
  EXPECT_TRUE(player.alive()) << describe_status(player.ended.value_or(0));

  // The tone (-20 dBFS, RMS about 0.07) from before the kill until the page was back: no
  // stretch of silence. Single short drop-outs of the output, which happen as often before the
  // kill as after it on a loaded machine, are not the page's doing and only reported; the
  // longest silence must stay under 100 ms (reopening the output, for one, takes far longer).
  auto span = test_support::loud_span(samples, 0.05f);
  ASSERT_TRUE(span) << "nothing was played";
  auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_LT(recorder.frame_time_ns(span->first), ns(killed_at));
  EXPECT_GT(recorder.frame_time_ns(span->last), ns(back_at));
  std::size_t run = 0, longest = 0;
  std::string where;  // the quiet 20 ms blocks, in ms from the kill
  for (std::size_t f = span->first; f + 960 <= span->last; f += 960) {
    if (test_support::rms(samples, f, f + 960) >= 0.02) {
      run = 0;
      continue;
    }
    longest = std::max(longest, ++run);
    if (where.size() < 400) where += std::to_string((recorder.frame_time_ns(f) - ns(killed_at)) / 1000000) + " ";
  }
  const auto back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(back_at - killed_at).count();
  std::cout << "page back " << back_ms << " ms after the kill; quiet 20 ms blocks at (ms from the kill): "
            << (where.empty() ? "none" : where) << "\n";
  EXPECT_LT(longest * 20, 100u) << "the sound stopped while the page came back, quiet blocks at (ms from the kill): "
                                << where;
}

// The real program with OSC switched on in its settings file: liblo's oscdump, subscribed
// through the program's own OSC socket, hears a pause made in the window
// (a click on the picture) within a status period and a feedback tick.
TEST(UiWindow, APauseMadeInTheWindowReachesASubscribedOscdump) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.wav", 60);
  const fs::path &root = files.root, &tone = files.tone;
  const std::uint16_t port = test_support::free_udp_port();
  const std::uint16_t dump_port = test_support::free_udp_port();
  const fs::path settings_dir = root / "home/Library/Application Support/Quorvel/Sorvanta/Player";
  fs::create_directories(settings_dir);
  ASSERT_TRUE(config::save_to(settings_dir / "settings.json",
                              json{{"osc", {{"enabled", true}, {"port", port}, {"targets", json::array()}}}}));
  const fs::path dump_log = root / "oscdump.log";
  pid_t dump = test_support::spawn_program({"oscdump", "-L", std::to_string(dump_port)}, dump_log.string());
  ASSERT_GT(dump, 0);

  PlayerProcess player(root, {tone.string()});
  ASSERT_GT(player.pid, 0);
  const unsigned long xid = wait_for_player_window(45s);
  ASSERT_NE(xid, 0u) << "the program's window did not appear";

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const osc::Message& m) {
    auto d = osc::encode_message(m);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Asked until the tone plays: the program answers on our own port.
  bool playing = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !playing && std::chrono::steady_clock::now() < until;) {
    send({"/playing", {}});
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    std::vector<std::uint8_t> buf(2048);
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    auto answer = osc::decode_packet(buf);
    playing = answer && answer->size() == 1 && (*answer)[0] == osc::Message{"/playing", {std::int32_t{1}}};
    if (!playing) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(playing) << "the tone never played, or OSC never answered";

  send({"/subscribe", {std::int32_t{dump_port}}});
  auto dumped = [&](const std::string& text) { return test_support::read_file(dump_log).find(text) != std::string::npos; };
  for (auto until = std::chrono::steady_clock::now() + 5s; !dumped("/time/str") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(dumped("/time/str")) << "oscdump got no state: " << test_support::read_file(dump_log);
  ASSERT_FALSE(dumped("/paused i 1"));

  // A click on the picture pauses, as the page's own click handler does. The file began
  // before the window, so the page may still be starting (its splash up, the player's state
  // not yet read) when the tone already plays: a click it did not take is made again.
  const Geometry g = window_geometry(xid);
  ASSERT_GT(g.width, 0);
  const std::string click = "xdotool mousemove " + std::to_string(g.x + g.width / 3) + " " +
                            std::to_string(g.y + g.height / 2) + " click 1";
  auto pressed = std::chrono::steady_clock::now();
  int clicks = 0;
  for (const auto until = pressed + 30s; !dumped("/paused i 1") && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(std::system(click.c_str()), 0);
    ++clicks;
    pressed = std::chrono::steady_clock::now();
    while (!dumped("/paused i 1") && std::chrono::steady_clock::now() < pressed + 2s) std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  EXPECT_TRUE(dumped("/paused i 1")) << test_support::read_file(dump_log);
  std::cout << "pause to oscdump: " << took.count() << " ms after click " << clicks << "\n";
  // The page, the status period (about 100 ms) and one feedback tick (50 ms); generous for a
  // loaded machine, and below the two seconds after which the click is made again.
  EXPECT_LT(took.count(), 1500);
  ::close(fd);
  test_support::end_program(dump);
}

// The page with the stream commands, and discovery started inside `rx` (its threads run in
// that namespace; the window and the page stay where they are).
void start_stream_page(PageWindow& w, const test_support::NetNamespace& rx) {
  ASSERT_TRUE(w.start({"stream_nics", "stream_mdns_available", "stream_discovery_start", "stream_list",
                       "stream_probe_local_network"}));
  ASSERT_TRUE(pump_until([&] { return w.count("get_startup_file") > 0; }, 20s)) << w.rec->text();
  test_support::EnterNamespace inside(rx);
  auto nics = aoip::net::interfaces_named();
  w.app->ip_state = new aoip::ip::discovery::IpState({}, [nics] { return nics; });
  ASSERT_TRUE(w.app->ip_state->start(w.app->events, {}, w.app->loop));
}

// The Stream drawer in the real window lists a stream that ffmpeg announces by SAP on a veth
// of a namespace the test made; Escape closes it again. The discovery threads run in that
// namespace (they are started there), the window and the page stay where they are.
TEST(UiWindow, TheStreamDrawerListsAStreamAnnouncedOnTheNetwork) {
  REQUIRE_DISPLAY();
  if (!test_support::network_namespaces_refused().empty()) GTEST_SKIP() << "no network namespaces";
  if (test_support::run_program({"ffmpeg", "-hide_banner", "-version"}) != 0) GTEST_SKIP() << "no ffmpeg";
  stream_test::Peers peers(67);
  PageWindow w;
  ASSERT_NO_FATAL_FAILURE(start_stream_page(w, *peers.rx));
  stream_test::Announcer announcer(*peers.tx1, "239.67.0.1", "pcm_s24be", "Window L24");

  auto listed = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await until(() => !document.querySelector('.splash'));
    document.querySelector('button[aria-label="Network Streams"]').click();
    const dialog = await until(() => document.querySelector('[role=dialog][aria-label="Network Streams"]'));
    const row = await until(() => [...dialog.querySelectorAll('.row')].find((r) => r.textContent.includes('Window L24')), 20000);
    return { nic: dialog.querySelector('select')?.value, badge: row?.querySelector('.badge')?.textContent,
             meta: row?.querySelector('.meta')?.textContent.replace(/\s+/g, ' ').trim() };)");
  EXPECT_EQ(listed, json({{"nic", peers.rx_if1}, {"badge", "AES67"}, {"meta", "2 ch 48 kHz " + peers.peer1}}))
      << w.rec->text();
  EXPECT_EQ(w.count("stream_discovery_start"), 1);

  auto closed = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    return !!(await until(() => !document.querySelector('[role=dialog]')));)");
  EXPECT_EQ(closed, true);
  announcer.end();
  w.app->ip_state->stop();
}

// The drawer's Livewire tab in the real window lists a source that a fake Livewire node
// advertises on a veth of a namespace the test made.
TEST(UiWindow, TheStreamDrawersLivewireTabListsAnAdvertisedSource) {
  REQUIRE_DISPLAY();
  if (!test_support::network_namespaces_refused().empty()) GTEST_SKIP() << "no network namespaces";
  stream_test::Peers peers(68);
  stream_test::LivewireNode node(*peers.tx1);
  ASSERT_TRUE(node.ready());
  ASSERT_TRUE(node.advert({{"inip", peers.peer1},
                           {"name", "Window Node"},
                           {"every", 1.0},
                           {"sources", {{{"psid", 7}, {"fsid", "239.192.0.7"}, {"fast", 4}, {"name", "Window Mic"}}}}}));
  PageWindow w;
  ASSERT_NO_FATAL_FAILURE(start_stream_page(w, *peers.rx));

  auto listed = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await until(() => !document.querySelector('.splash'));
    document.querySelector('button[aria-label="Network Streams"]').click();
    const dialog = await until(() => document.querySelector('[role=dialog][aria-label="Network Streams"]'));
    const tab = [...dialog.querySelectorAll('[role=tab]')].find((t) => t.textContent.includes('Livewire'));
    tab.click();
    const row = await until(() => [...dialog.querySelectorAll('.row')].find((r) => r.textContent.includes('Window Mic')), 20000);
    return { selected: tab.getAttribute('aria-selected'), count: tab.querySelector('.count')?.textContent,
             badge: row?.querySelector('.badge')?.textContent,
             meta: row?.querySelector('.meta')?.textContent.replace(/\s+/g, ' ').trim(),
             rows: dialog.querySelectorAll('.row').length };)");
  EXPECT_EQ(listed, json({{"selected", "true"}, {"count", "1"}, {"badge", "LIVEWIRE"},
                          {"meta", "8 ch 48 kHz " + peers.peer1}, {"rows", 1}}))
      << w.rec->text();
  w.app->ip_state->stop();
}

// The Stream drawer's mDNS tab in the real window lists a RAVENNA session and a Dante device
// that an avahi-daemon publishes in a namespace the test made, with the session's description
// from the scripted RTSP server and the device's channels from a fake device of ours.
TEST(UiWindow, TheStreamDrawersMdnsTabListsARavennaSessionAndADanteDevice) {
  REQUIRE_DISPLAY();
  if (!test_support::network_namespaces_refused().empty()) GTEST_SKIP() << "no network namespaces";
  if (!test_support::have_avahi()) GTEST_SKIP() << "no avahi-daemon";
  test_support::NetNamespace rx("rx"), peer("peer");
  test_support::VethLink link(rx, "10.74.0.1", peer, "10.74.0.2");
  for (const char* a : {"10.74.0.5/24", "10.74.0.7/24", "10.74.1.7/24"})
    ASSERT_TRUE(peer.ip({"addr", "add", a, "dev", link.right_if}));
  test_support::AvahiPeer avahi(peer, link.right_if, "10.74.0.5 studio.local\n10.74.0.7 mixer.local\n");
  avahi.service("mixer.service",
                "<service-group><name>Mixer-W</name><service><type>_netaudio-arc._udp</type>"
                "<host-name>mixer.local</host-name><port>4440</port></service></service-group>");
  avahi.service("stage.service",
                "<service-group><name>Stage W</name><service><type>_rtsp._tcp</type>"
                "<subtype>_ravenna_session._sub._rtsp._tcp</subtype><host-name>studio.local</host-name>"
                "<port>8554</port></service></service-group>");
  std::unique_ptr<test_support::FakeDevice> mixer;
  {
    test_support::EnterNamespace there(peer);
    mixer = std::make_unique<test_support::FakeDevice>("10.74.0.7", "10.74.1.7");
    test_support::DeviceModel m;
    m.tx = {"L", "R", "C", "LFE"};
    mixer->serve(m);
  }
  stream_test::RtspPeer rtsp(&peer, "10.74.0.5", 8554,
                             json{{"Stage W", {{"mode", "good"},
                                               {"sdp", stream_test::ravenna_sdp("Stage W", "10.74.0.5", "239.74.1.1", 8)}}}});
  ASSERT_TRUE(rtsp.ready()) << rtsp.log();
  avahi.start();

  PageWindow w;
  ASSERT_NO_FATAL_FAILURE(start_stream_page(w, rx));
  // Warm-up, announcements, the device query and the description take some seconds.
  auto store = w.app->ip_state->store();
  ASSERT_TRUE(pump_until([&] {
    const auto session = store->find("ravenna:Stage W"), device = store->find("dante:10.74.0.7");
    return session && session->channels == 8 && device && device->channels == 4;
  }, 60s)) << "avahi-daemon:\n" << avahi.log();

  auto listed = run_in_page(*w.framework, std::string(kPageHelpers) + R"(
    await until(() => !document.querySelector('.splash'));
    document.querySelector('button[aria-label="Network Streams"]').click();
    const dialog = await until(() => document.querySelector('[role=dialog][aria-label="Network Streams"]'));
    const tab = await until(() => dialog.querySelector('button[role=tab][title="Ravenna \u00b7 Dante"]'));
    tab.click();
    const row = (text) => [...dialog.querySelectorAll('.row')].find((r) => r.textContent.includes(text));
    const show = (r) => ({ badge: r?.querySelector('.badge')?.textContent,
                           meta: r?.querySelector('.meta')?.textContent.replace(/\s+/g, ' ').trim() });
    await until(() => row('Stage W') && row('Mixer-W'));
    return { selected: tab.getAttribute('aria-selected'), count: tab.querySelector('.count')?.textContent,
             session: show(row('Stage W')), device: show(row('Mixer-W')) };)");
  EXPECT_EQ(listed, json({{"selected", "true"},
                          {"count", "2"},
                          {"session", {{"badge", "RAVENNA"}, {"meta", "8 ch 48 kHz 10.74.0.5"}}},
                          {"device", {{"badge", "DANTE"}, {"meta", "4 ch 48 kHz 10.74.0.7"}}}}))
      << w.rec->text() << "\navahi-daemon:\n" << avahi.log();
  EXPECT_EQ(w.count("stream_discovery_start"), 1);
  w.app->ip_state->stop();
  aoip::dante::shutdown_all();
}

}  // namespace

// The real program with the Control API switched on in its settings file: a python3-websockets
// client subscribed to the player's "paused" hears a pause made in the window (the Space
// shortcut) through the status publisher's push.
TEST(UiWindow, APauseMadeInTheWindowReachesASubscribedControlApiClient) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no audio server (run through scripts/test)";
  const RootWithTone files("tone.wav", 60);
  const fs::path &root = files.root, &tone = files.tone;
  const std::uint16_t port = test_support::free_tcp_port();
  const fs::path settings_dir = root / "home/Library/Application Support/Quorvel/Sorvanta/Player";
  fs::create_directories(settings_dir);
  ASSERT_TRUE(config::save_to(settings_dir / "settings.json",
                              json{{"wsApi", {{"enabled", true}, {"port", port}, {"token", "window"}}}}));
  PlayerProcess player(root, {tone.string()});
  ASSERT_GT(player.pid, 0);
  const unsigned long xid = wait_for_player_window(45s);
  ASSERT_NE(xid, 0u) << "the program's window did not appear";

  test_support::PeerProcess peer({"/usr/bin/python3", SORVANTA_SOURCE_DIR "/tests/remote/ws_peer.py"});
  std::string opened;
  for (auto until = std::chrono::steady_clock::now() + 20s; opened != "opened a" && std::chrono::steady_clock::now() < until;) {
    opened = peer.ask("open a " + std::to_string(port));
    if (opened != "opened a") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(opened, "opened a");
  // Asked until the tone plays.
  bool playing = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !playing && std::chrono::steady_clock::now() < until;) {
    peer.send(R"(send a {"method":"get","path":"/player/_state"})");
    playing = peer.ask("recv a 5").find(R"("payload":"playing")") != std::string::npos;
    if (!playing) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(playing) << "the tone never played, or the Control API never answered";
  peer.send(R"(send a {"method":"subscribe","path":"/player/paused"})");
  ASSERT_EQ(peer.ask("recv a 5"), R"(msg a {"method":"subscribe","msgID":null,"path":"/player/paused","success":true})");

  // The file began before the window, so the page may still be starting (its splash up, the
  // player's state not yet read) when the tone already plays: a key it did not take is
  // pressed again.
  const std::string key = "xdotool windowactivate --sync " + std::to_string(xid) + " key space";
  const std::string paused = R"(msg a {"method":"update","payload":{"player":{"paused":true}}})";
  auto pressed = std::chrono::steady_clock::now();
  std::string heard;
  int presses = 0;
  for (const auto until = pressed + 30s; heard != paused && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(std::system(key.c_str()), 0);
    ++presses;
    pressed = std::chrono::steady_clock::now();
    heard = peer.ask("recv a 2");
    ASSERT_TRUE(heard == paused || heard == "timeout a") << heard;
  }
  ASSERT_EQ(heard, paused);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  std::cout << "pause to the Control API client: " << took.count() << " ms after press " << presses << "\n";
  // The page and one status period (about 100 ms); generous for a loaded machine, and below
  // the two seconds after which the key is pressed again.
  EXPECT_LT(took.count(), 1500);
}
