// The program itself — its start-up, shared state, command table, window and the built page —
// with a driver that works the page from inside the main loop, for the window tests that run
// it as a child process. Everything the driver does goes through the page's own controls, so
// every command travels the real bridge.
//
//   PAGE_DRIVER=soak PAGE_DRIVER_ROUNDS=n   works the page round after round: drawers opened
//       and closed (the Configuration drawer in every round, with all its tabs, and in turn one
//       of the other menu entries or the media drawer), full screen on and off with the volume
//       and the time stepped meanwhile, and in turn a theme, the light or dark mode and a
//       language chosen. Prints "round <n> <json>" after
//       each round, with its own and the web process's resident memory, and closes the window
//       after the last round.
//   PAGE_DRIVER=events PAGE_DRIVER_EVENTS=n PAGE_DRIVER_RATE=r   once the page is up with its
//       file playing, sends n back-end events at r a second through the window's event sink, as
//       the status publisher sends them (three meter snapshots to one player status, each with
//       values of its own), besides the program's own. Prints "start <json>", "events <k> <json>"
//       after every five hundred with the memory of the program and the web process (resident,
//       proportional and its anonymous part), and "done <json>" two seconds after the last, then closes the window.
//       With PAGE_DRIVER_UNHEARD set the same payloads go under names nobody on the page hears.
//   PAGE_DRIVER=lists PAGE_DRIVER_LISTS=n   once the page is up, two threads send n stream lists
//       each, as fast as they can, through the discovery's coalescing sink, every list a RAVENNA
//       session longer than the one before (up to 2n sessions, each with its SDP), as a
//       discovery flood does. Meanwhile a 5 ms timer on the main thread notes its longest gap.
//       A second after the last list it prints "lists <json>": the lists sent and how long
//       that took, the lists the page received, the length of the last one, the longest gap
//       and the main thread's CPU time from the first list to then. Before the flood it prints
//       "deliver <json>": the main thread's CPU time for handing one list of 1 000, 4 000 and
//       8 000 sessions to the page.
//   PAGE_DRIVER=probe   prints "page <json>" every 250 ms with what the page shows of the
//       playing file (its name, the time, the lit part of the level meter) and how often the page was
//       loaded again; "page-error <text>" while the page cannot answer.
//   PAGE_DRIVER=script PAGE_DRIVER_SCRIPT=js   once the page is up with its file playing, runs
//       the body js in the page (an async function's body; its answer is made JSON) and prints
//       "script <json>" and "memory <json>" (the memory then, as in the soak's rounds), or
//       "script-error <text>"; then leaves the program to play on, for the
//       benchmarks that measure the window with one part of the page changed or looked at.
//       With PAGE_DRIVER_DAMAGE=s it then notes, for s seconds, what the view repaints (the
//       clip of each of its draws) and prints "damage <json>": draws a second, the share of
//       the view's area repainted a second, the most one draw repainted (a share of the view),
//       the draws by their number of rectangles, and the rectangles repainted most often.
//
// The remaining arguments are the program's own (a file to play).

#include <X11/Xlib.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <memory>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <map>
#include <algorithm>
#include <vector>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "streams/ip/events.hpp"
#include "shell/framework.hpp"
#include "shell/video_view.hpp"
#include "app/startup.hpp"

namespace ui_files {
std::span<const app::EmbeddedFile> table();
}

namespace {

using nlohmann::json;

// One figure of a process's memory rollup in KiB: "Pss:" the proportional set size (shared
// pages counted by share), "Pss_Anon:" its anonymous part (heaps, which libraries shared with
// other processes leave alone).
long rollup_kb(pid_t pid, std::string_view field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The first process below `root` (children, grandchildren...) whose name begins with `prefix`.
pid_t descendant(pid_t root, std::string_view prefix) {
  std::vector<pid_t> parents{root};
  for (std::size_t i = 0; i < parents.size() && i < 64; ++i) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = text.substr(open + 1, close - open - 1);
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid != parents[i]) continue;
      if (name.starts_with(prefix)) {
        ::closedir(proc);
        return pid;
      }
      parents.push_back(pid);
    }
    ::closedir(proc);
  }
  return -1;
}

constexpr const char* kHelpers = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, ms = 8000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) {
      const v = f();
      if (v) return v;
    }
    return null;
  };
  const key = (code, keyName = code) =>
    window.dispatchEvent(new KeyboardEvent('keydown', { code, key: keyName, bubbles: true }));
  const dialog = () => document.querySelector('[role=dialog]');
  const pops = () => document.querySelectorAll('#kwen-topbar .triggers .pop');
)JS";

// One round of the operator's walk. `round` picks the drawer, the theme and the language.
constexpr const char* kRound = R"JS(
  const failures = [];
  const began = Date.now();
  const must = (v, what) => { if (!v) failures.push(what); return v; };
  const closeDialog = async (what) => {
    key('Escape');
    must(await until(() => !dialog()), what + ' closed');
  };
  const fromMenu = async (index, what) => {
    pops()[2].querySelector('button').click();
    const items = await until(() => {
      const list = document.querySelectorAll('#kwen-topbar [role=menu] [role=menuitem]');
      return list.length ? list : null;
    });
    if (!must(items, what + ' menu')) return false;
    items[index].click();
    return must(await until(() => dialog()), what + ' opened');
  };

  // A full screen that the window manager confirmed late is left first.
  const topBar = () => document.querySelector('#kwen-topbar');
  if (!topBar()) {
    key('Escape');
    must(await until(() => topBar(), 8000), 'back from full screen');
  }

  // The Configuration drawer, every tab of it.
  if (await fromMenu(4, 'config')) {
    for (const tab of dialog().querySelectorAll('[role=tab]')) {
      tab.click();
      await sleep(15);
    }
    await sleep(40);
    await closeDialog('config');
  }

  // One other drawer in turn: the four others of the menu and the media drawer.
  const other = round % 5;
  if (other < 4) {
    if (await fromMenu(other, 'menu entry ' + other)) await closeDialog('menu entry ' + other);
  } else {
    document.querySelectorAll('.transport .left button')[2].click();
    if (must(await until(() => dialog()), 'media drawer')) await closeDialog('media drawer');
  }
  // Whatever a failed step left open is closed before the keyboard is used.
  if (dialog()) await closeDialog('left over');

  // Full screen on (the bars give way to the picture), volume and time stepped there, and off
  // again with Escape.
  key('KeyF', 'f');
  must(await until(() => !topBar(), 8000), 'full screen on');
  key(round % 2 ? 'ArrowUp' : 'ArrowDown');
  key(round % 2 ? 'ArrowLeft' : 'ArrowRight');
  await sleep(20);
  key('Escape');
  if (!must(await until(() => topBar(), 8000), 'full screen off')) return { failures };

  // A theme, the mode and a language, in turn.
  if (round % 2 === 0) {
    pops()[0].querySelector('button').click();
    const options = await until(() => {
      const list = pops()[0].querySelectorAll('[role=option]');
      return list.length ? list : null;
    });
    if (must(options, 'theme list')) options[(round / 2) % options.length].click();
  } else {
    document.querySelector('#kwen-topbar .triggers > button.trigger').click();
  }
  if (round % 3 === 0) {
    pops()[1].querySelector('button').click();
    const options = await until(() => {
      const list = pops()[1].querySelectorAll('[role=option]');
      return list.length ? list : null;
    });
    if (must(options, 'language list')) options[(round / 3) % options.length].click();
  }
  await sleep(30);
  return { failures, ms: Date.now() - began, theme: document.documentElement.dataset.theme, lang: document.documentElement.lang };
)JS";

constexpr const char* kProbe = R"JS(
  const text = (selector) => document.querySelector(selector)?.textContent?.trim() ?? null;
  return {
    ready: !document.querySelector('.splash') && document.documentElement.dataset.sorvantaBridge === '1',
    file: text('.file'),
    time: text('.time .now'),
    // The level meter's lit part: the pixels of its bars in the green of the low zone.
    meter: [...document.querySelectorAll('canvas[aria-label]')].reduce((lit, canvas) => {
      if (!canvas.width || !canvas.height) return lit;
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 150 && data[i] < 100 && data[i + 2] < 150) ++lit;
      return lit;
    }, 0),
  };
)JS";

struct Driver {
  shell::GtkFramework* framework = nullptr;
  std::string mode;
  int rounds = 300;
  int round = 0;
  bool started = false;
  bool busy = false;
  long events = 6000;
  long rate = 400;
  long sent = 0;
  bool unheard = false;  // the same payloads under names the page does not listen to
};

Driver driver;

// Runs an async function body in the page's own world; `done` gets its JSON result or the
// error text.
void run_in_page(const std::string& body, std::function<void(json, std::string)> done) {
  auto* slot = new std::function<void(json, std::string)>(std::move(done));
  const std::string wrapped = "return JSON.stringify(await (async () => {" + std::string(kHelpers) + body + "})());";
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(driver.framework->web_view()), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(json, std::string)>> respond(static_cast<std::function<void(json, std::string)>*>(p));
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error)) {
          gchar* s = jsc_value_to_string(v);
          auto parsed = json::parse(s ? s : "", nullptr, false);
          g_free(s);
          g_object_unref(v);
          (*respond)(parsed.is_discarded() ? json() : parsed, "");
        } else {
          std::string text = error ? error->message : "no value";
          g_clear_error(&error);
          (*respond)(json(), text);
        }
      },
      slot);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

json memory() {
  const pid_t web = descendant(::getpid(), "WebKitWebProces");
  return {{"uiKb", rss_kb(::getpid())},          {"webKb", rss_kb(web)},
          {"uiPssKb", rollup_kb(::getpid(), "Pss:")}, {"webPssKb", rollup_kb(web, "Pss:")},
          {"uiAnonKb", rollup_kb(::getpid(), "Pss_Anon:")}, {"webAnonKb", rollup_kb(web, "Pss_Anon:")}};
}

// One snapshot of the meters as the status publisher sends it, with values that differ from
// every other snapshot.
nlohmann::ordered_json meter_payload(long n) {
  const double phase = static_cast<double>(n) * 0.37;
  nlohmann::ordered_json j;
  j["l"] = -20.0 + 6.0 * std::sin(phase);
  j["r"] = -21.0 + 6.0 * std::cos(phase);
  j["corr"] = 0.5 + 0.4 * std::sin(phase * 0.1);
  j["lufs"] = -23.0 + std::sin(phase * 0.05);
  j["lufsIntegrated"] = -23.1;
  auto sl = nlohmann::ordered_json::array(), sr = nlohmann::ordered_json::array();
  for (int i = 0; i < 64; ++i) {
    sl.push_back(0.1 * std::sin(phase + i * 0.2));
    sr.push_back(0.1 * std::cos(phase + i * 0.21));
  }
  j["sl"] = std::move(sl);
  j["sr"] = std::move(sr);
  j["stalled"] = nullptr;
  return j;
}

nlohmann::ordered_json status_payload(long n) {
  const auto ms = static_cast<std::int64_t>(n * 33);
  nlohmann::ordered_json j;
  j["filePath"] = "/media/tone.flac";
  j["isPlaying"] = true;
  j["isPaused"] = false;
  j["isStopped"] = false;
  j["timeMs"] = ms % 900000;
  j["durationMs"] = 900000;
  j["position"] = static_cast<double>(ms % 900000) / 900000.0;
  j["rate"] = 1.0;
  j["volume"] = 100;
  j["isMuted"] = false;
  j["hasVideo"] = false;
  j["videoWidth"] = 0;
  j["videoHeight"] = 0;
  j["aspectRatio"] = nullptr;
  j["audioTracks"] = nlohmann::ordered_json::array();
  j["subtitleTracks"] = nlohmann::ordered_json::array();
  j["isLive"] = false;
  j["isLooping"] = false;
  j["queueIndex"] = nullptr;
  j["queueLen"] = 0;
  return j;
}

// A RAVENNA session as the discovery lists it, with an SDP of the usual size.
aoip::model::StreamInfo session(int thread, int n) {
  aoip::model::StreamInfo s;
  s.id = "ravenna:flood-" + std::to_string(thread) + "-" + std::to_string(n);
  s.protocol = aoip::model::Protocol::ravenna;
  s.name = "Flood " + std::to_string(thread) + " session " + std::to_string(n);
  s.source = "10.0." + std::to_string(thread) + "." + std::to_string(n % 250 + 1);
  s.destination = "239.69." + std::to_string(n / 250) + "." + std::to_string(n % 250);
  s.port = 5004;
  s.nic = "eth0";
  s.channels = 2;
  s.sample_rate = 48000;
  s.codec = "L24";
  s.last_seen_ms = aoip::model::wall_clock_ms();
  s.sdp = "v=0\r\no=- " + std::to_string(n) + " 0 IN IP4 " + s.source + "\r\ns=" + s.name + "\r\nc=IN IP4 " +
          s.destination + "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n";
  return s;
}

// The CPU time the calling thread has used, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Flood {
  std::unique_ptr<aoip::ip::discovery::LatestStreamEvents> sink;
  std::vector<std::thread> senders;
  std::atomic<int> running{0};
  std::chrono::steady_clock::time_point began, ended, last_tick;
  double longest_gap_ms = 0;
  double main_cpu_ms = 0;  // the main thread's CPU time at the start
  long lists = 2000;
};
Flood flood;

void finish_lists() {
  for (auto& t : flood.senders) t.join();
  const double sending_ms = std::chrono::duration<double, std::milli>(flood.ended - flood.began).count();
  const double main_cpu_ms = thread_cpu_ms() - flood.main_cpu_ms;
  run_in_page("return { received: window.floodLists.length, last: window.floodLists.at(-1) ?? 0 };",
              [sending_ms, main_cpu_ms](json page, std::string error) {
                json line = {{"sent", 2 * flood.lists},
                             {"sendingMs", sending_ms},
                             {"mainCpuMs", main_cpu_ms},
                             {"longestGapMs", flood.longest_gap_ms},
                             {"page", page}};
                if (!error.empty()) line["error"] = error;
                say("lists " + line.dump());
                gtk_window_close(driver.framework->window());
              });
}

// The main thread's part of one list: the CPU time of handing a list's text of 1 000, 4 000
// and 8 000 sessions to the page (an event name the page does not hear), five times each.
json time_deliveries() {
  json out = json::array();
  for (int n : {1000, 4000, 8000}) {
    std::vector<aoip::model::StreamInfo> list;
    for (int i = 0; i < n; ++i) list.push_back(session(1, i));
    const auto payload = aoip::model::to_json(list);
    double total = 0;
    std::size_t bytes = 0;
    for (int k = 0; k < 5; ++k) {
      std::string text = R"({"event":"test:unheard","payload":)" + payload.dump() + "}";
      bytes = text.size();
      const double t0 = thread_cpu_ms();
      driver.framework->dispatch_dom_event_text("sorvanta:event", std::move(text));
      total += thread_cpu_ms() - t0;
    }
    out.push_back({{"sessions", n}, {"bytes", bytes}, {"mainCpuMsPerList", total / 5}});
  }
  return out;
}

void start_lists() {
  say("deliver " + time_deliveries().dump());
  // The page counts the lists it receives, beside its own listeners.
  run_in_page(R"JS(
    window.floodLists = [];
    window.addEventListener('sorvanta:event', (event) => {
      const message = JSON.parse(event.detail);
      if (message.event === 'ip:streams') window.floodLists.push(message.payload.length);
    });
    return true;
  )JS", [](json, std::string) {
    flood.sink = std::make_unique<aoip::ip::discovery::LatestStreamEvents>(*driver.framework->events(), driver.framework->loop());
    flood.began = flood.last_tick = std::chrono::steady_clock::now();
    flood.main_cpu_ms = thread_cpu_ms();
    g_timeout_add(5, [](gpointer) -> gboolean {
      const auto now = std::chrono::steady_clock::now();
      flood.longest_gap_ms = std::max(flood.longest_gap_ms, std::chrono::duration<double, std::milli>(now - flood.last_tick).count());
      flood.last_tick = now;
      if (flood.running > 0) return G_SOURCE_CONTINUE;
      g_timeout_add(1000, [](gpointer) -> gboolean {
        finish_lists();
        return G_SOURCE_REMOVE;
      }, nullptr);
      return G_SOURCE_REMOVE;
    }, nullptr);
    flood.running = 2;
    for (int t = 0; t < 2; ++t)
      flood.senders.emplace_back([t] {
        std::vector<aoip::model::StreamInfo> list;
        for (long n = 0; n < flood.lists; ++n) {
          list.push_back(session(0, static_cast<int>(2 * n + t)));
          aoip::ip::discovery::push_streams(flood.sink.get(), list);
        }
        if (--flood.running == 0) flood.ended = std::chrono::steady_clock::now();
      });
  });
}

void finish_events() {
  g_timeout_add(2000, [](gpointer) -> gboolean {
    say("done " + memory().dump());
    gtk_window_close(driver.framework->window());
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Sends the events due since the start at the chosen rate, every millisecond.
void start_events() {
  auto began = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  g_timeout_add(1, [](gpointer p) -> gboolean {
    const auto& start = *static_cast<std::chrono::steady_clock::time_point*>(p);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long due = std::min(driver.events, static_cast<long>(elapsed * static_cast<double>(driver.rate)));
    app::EventSink* events = driver.framework->events();
    for (; driver.sent < due; ++driver.sent) {
      const bool status = driver.sent % 4 == 3;
      const char* name = driver.unheard ? (status ? "test:status" : "test:levels") : status ? "player:status" : "levelmeter:levels";
      events->emit(name, status ? status_payload(driver.sent) : meter_payload(driver.sent));
      if ((driver.sent + 1) % 500 == 0) say("events " + std::to_string(driver.sent + 1) + " " + memory().dump());
    }
    if (driver.sent < driver.events) return G_SOURCE_CONTINUE;
    finish_events();
    return G_SOURCE_REMOVE;
  }, new std::chrono::steady_clock::time_point(*began));
}

// What the view repaints: every draw's clip rectangles, counted by rectangle.
struct Damage {
  long draws = 0;
  double area = 0;  // pixels repainted, summed over draws
  std::map<std::string, long> rects;
  std::map<int, long> counts;  // draws by their number of rectangles
  double largest = 0;          // the most pixels one draw repainted
  gulong handler = 0;
};

gboolean note_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* damage = static_cast<Damage*>(data);
  ++damage->draws;
  if (cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr)) {
    if (list->status == CAIRO_STATUS_SUCCESS) {
      ++damage->counts[list->num_rectangles];
      double area = 0;
      for (int i = 0; i < list->num_rectangles; ++i) {
        const cairo_rectangle_t& r = list->rectangles[i];
        area += r.width * r.height;
        char key[96];
        std::snprintf(key, sizeof key, "%.0fx%.0f+%.0f+%.0f", r.width, r.height, r.x, r.y);
        ++damage->rects[key];
      }
      damage->area += area;
      damage->largest = std::max(damage->largest, area);
    }
    cairo_rectangle_list_destroy(list);
  }
  return FALSE;
}

void record_damage(int seconds) {
  auto* damage = new Damage;
  GtkWidget* view = driver.framework->web_view();
  damage->handler = g_signal_connect(view, "draw", G_CALLBACK(note_draw), damage);
  struct Done {
    Damage* damage;
    int seconds;
  };
  g_timeout_add(static_cast<guint>(seconds) * 1000, [](gpointer p) -> gboolean {
    std::unique_ptr<Done> done(static_cast<Done*>(p));
    Damage* d = done->damage;
    GtkWidget* view = driver.framework->web_view();
    g_signal_handler_disconnect(view, d->handler);
    const double whole = double(gtk_widget_get_allocated_width(view)) * gtk_widget_get_allocated_height(view);
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [k, n] : d->rects) top.emplace_back(n, k);
    std::sort(top.rbegin(), top.rend());
    json rects = json::array();
    for (std::size_t i = 0; i < top.size() && i < 40; ++i) rects.push_back({{"rect", top[i].second}, {"per_s", double(top[i].first) / done->seconds}});
    json counts = json::object();
    for (const auto& [n, draws] : d->counts) counts[std::to_string(n)] = draws;
    say("damage " + json{{"draws_per_s", double(d->draws) / done->seconds},
                         {"rects_per_draw", counts},
                         {"largest_draw_share", whole > 0 ? d->largest / whole : 0},
                         {"area_share_per_s", whole > 0 ? d->area / whole / done->seconds : 0},
                         {"rects", rects}}.dump());
    delete d;
    return G_SOURCE_REMOVE;
  }, new Done{damage, seconds});
}

void run_script() {
  const char* body = std::getenv("PAGE_DRIVER_SCRIPT");
  run_in_page(body ? body : "return null;", [](json result, std::string error) {
    if (!error.empty()) return say("script-error " + error);
    say("script " + result.dump());
    say("memory " + memory().dump());
    if (const char* s = std::getenv("PAGE_DRIVER_DAMAGE")) record_damage(std::max(1, std::atoi(s)));
  });
}

void next_round();

void finish() {
  say("done " + memory().dump());
  // As the operator would: the window's close button (the window state is saved on the way out).
  gtk_window_close(driver.framework->window());
}

void next_round() {
  if (driver.round >= driver.rounds) return finish();
  const int n = driver.round++;
  run_in_page("const round = " + std::to_string(n) + ";" + kRound, [n](json result, std::string error) {
    json line = {{"ok", error.empty() && result.is_object() && result.value("failures", json::array()).empty()},
                 {"memory", memory()}};
    if (!error.empty()) line["error"] = error;
    if (result.is_object()) line["page"] = result;
    say("round " + std::to_string(n + 1) + " " + line.dump());
    next_round();
  });
}

gboolean tick(gpointer) {
  if (!driver.framework->web_view() || driver.busy) return G_SOURCE_CONTINUE;
  driver.busy = true;
  run_in_page(kProbe, [](json page, std::string error) {
    driver.busy = false;
    if (driver.mode == "probe") {
      if (!error.empty()) return say("page-error " + error);
      page["reloads"] = driver.framework->page_reloads();
      page["webPid"] = descendant(::getpid(), "WebKitWebProces");
      return say("page " + page.dump());
    }
    // The soak starts once the page is up with its file playing.
    if (!driver.started && page.is_object() && page.value("ready", false) && page["file"].is_string() &&
        page["time"].is_string() && page["time"] != "00:00") {
      driver.started = true;
      say("start " + memory().dump());
      if (driver.mode == "events") start_events();
      else if (driver.mode == "lists") start_lists();
      else if (driver.mode == "script") run_script();
      else next_round();
    }
  });
  return driver.started ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  const char* mode = std::getenv("PAGE_DRIVER");
  driver.mode = mode ? mode : "soak";
  if (const char* rounds = std::getenv("PAGE_DRIVER_ROUNDS")) driver.rounds = std::atoi(rounds);
  driver.unheard = std::getenv("PAGE_DRIVER_UNHEARD") != nullptr;
  if (const char* n = std::getenv("PAGE_DRIVER_LISTS")) flood.lists = std::max(1L, std::atol(n));
  if (const char* n = std::getenv("PAGE_DRIVER_EVENTS")) driver.events = std::atol(n);
  if (const char* r = std::getenv("PAGE_DRIVER_RATE")) driver.rate = std::max(1L, std::atol(r));

  shell::Options options;
  options.page_extension_dir = PAGE_EXTENSION_DIR;
  options.video_installer = video_view::install;
  driver.framework = new shell::GtkFramework(std::move(options));
  // The default main context exists before the toolkit starts; the timer runs in the loop.
  g_timeout_add(250, tick, nullptr);
  int code = app::run(argc, argv, ui_files::table(), *driver.framework);
  app::exit_process(code);
}
