// The real window under Xvfb: a GtkFramework in this process loads the test pages through
// the program's scheme, and the tests drive each page through the bridge protocol (the page
// scripts in tests/e2e/pages), exactly as the front end does.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "settings/config.hpp"
#include "control/app_control.hpp"
#include "control/main_window.hpp"
#include "shell/framework.hpp"
#include "app/startup.hpp"
#include "support/support.hpp"
#include "base/thread_name.hpp"

namespace test_pages {
std::span<const app::EmbeddedFile> table();
}

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// Records what the page's probe command received.
struct Probes {
  std::mutex mutex;
  std::vector<std::string> texts;
  void add(std::string t) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(t));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

class Window {
 public:
  // With `page_extension`, events reach the page the program's way, through the page
  // extension; without it, through calls of the bridge's function.
  explicit Window(std::string start_path = "/harness.html", const std::function<void()>& before_build = {},
                  bool page_extension = true)
      : home_env_("HOME", home_.path().string()), runtime_env_("XDG_RUNTIME_DIR", (home_.path() / "run").string()) {
    if (before_build) before_build();
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    app_.fullscreen = new app::FullscreenFlag();
    app_.startup = new app::AppStartupState();
    description_ = *app::build_description(test_pages::table());

    shell::Options options;
    options.start_path = std::move(start_path);
    options.extra_commands = probe_commands();
    if (page_extension) options.page_extension_dir = PAGE_EXTENSION_DIR;
    framework_ = new shell::GtkFramework(std::move(options));
    app::Hooks hooks;
    hooks.commands = app::command_table();
    hooks.launch_args = {"sorvanta-player"};
    auto built = framework_->build(description_, app_, std::move(hooks));
    if (!built) throw std::runtime_error(built.error());
    // A steady tick so that waits wake up even when nothing else happens.
    g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }

  // Pumps the main loop until `done` or the time-out; answers done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }
  void pump_for(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, span + 1s);
  }

  // Runs `body` as an async function in the page's own world and answers its JSON result.
  json page(const std::string& body, std::chrono::milliseconds timeout = 10s) {
    struct Result {
      bool done = false;
      std::string text;
      std::string error;
    };
    auto* result = new Result;  // leaked when the page never answers: the callback may still come
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(framework_->web_view()), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
          auto* r = static_cast<Result*>(p);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          if (value) {
            gchar* s = jsc_value_to_string(value);
            r->text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          } else {
            r->error = error ? error->message : "unknown";
            if (error) g_error_free(error);
          }
          r->done = true;
        },
        result);
    if (!pump_until([&] { return result->done; }, timeout)) throw std::runtime_error("the page did not answer: " + body);
    std::unique_ptr<Result> owned(result);
    if (!owned->error.empty()) throw std::runtime_error("page script failed: " + owned->error);
    auto parsed = json::parse(owned->text, nullptr, false);
    return parsed.is_discarded() ? json(owned->text) : parsed;
  }

  // invoke(cmd, args) in the page: {ok, value} or {ok: false, error}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    return page("return await settle(() => invoke(" + json(cmd).dump() + ", " + args.dump() + "));");
  }

  void wait_for_bridge() {
    // Generous: a loaded machine starts the web process slowly.
    bool ready = pump_until([&] {
      return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(framework_->web_view()));
    }, 30s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(page("return document.documentElement.dataset.sorvantaBridge ?? null;"), "1");
  }

  bool mapped() { return gtk_widget_get_mapped(GTK_WIDGET(framework_->window())); }
  bool fullscreen() { return *framework_->is_fullscreen(nullptr); }
  shell::GtkFramework& framework() { return *framework_; }
  app::App& app() { return app_; }
  const std::filesystem::path& home() { return home_.path(); }
  Probes& probes() { return *probes_; }

 private:
  std::vector<commands::Command> probe_commands() {
    using commands::ArgType;
    using commands::Call;
    using commands::Thread;
    auto* probes = probes_;
    auto* app = &app_;
    return {
        {"test_probe", Thread::main, {{"text", ArgType::string}},
         [probes](Call& c) {
           probes->add(commands::arg<std::string>(c, "text"));
           return commands::ok();
         }},
        {"test_object_error", Thread::main, {},
         [](Call&) { return commands::fail(json{{"kind", "tooMany"}, {"limit", 5000}, {"nested", {1, "x"}}}); }},
        {"test_pool", Thread::pool, {}, [](Call&) { return commands::ok(thread_name::current()); }},
        {"test_pool_echo", Thread::pool, {{"text", ArgType::string}, {"fail", ArgType::boolean, true}},
         [](Call& c) {
           auto text = commands::arg<std::string>(c, "text");
           if (commands::opt_arg<bool>(c, "fail").value_or(false)) return commands::fail(text);
           return commands::ok(text);
         }},
        // Two threads, each sending its own numbered sequence; "test:done" after both.
        {"test_emit_burst", Thread::main, {{"count", ArgType::u32}},
         [app](Call& c) {
           auto count = commands::arg<std::uint32_t>(c, "count");
           std::thread([app, count] {
             // The second sender delivers its events twelve at a time, as one call each.
             std::thread other([app, count] {
               for (std::uint32_t i = 0; i < count; i += 12) {
                 std::vector<nlohmann::ordered_json> payloads;
                 for (std::uint32_t k = i; k < std::min(count, i + 12); ++k) payloads.emplace_back(k);
                 std::vector<app::EventSink::Event> group;
                 for (const auto& p : payloads) group.push_back({"test:b", p});
                 app->events->emit_together(group);
               }
             });
             for (std::uint32_t i = 0; i < count; ++i) app->events->emit("test:a", i);
             other.join();
             app->events->emit("test:done", nullptr);
           }).detach();
           return commands::ok();
         }},
        // `count` events "test:a" from one thread, `gap_ms` apart, as meters send them.
        {"test_emit_paced", Thread::main, {{"count", ArgType::u32}, {"gap_ms", ArgType::u32}},
         [app](Call& c) {
           auto count = commands::arg<std::uint32_t>(c, "count");
           auto gap = std::chrono::milliseconds(commands::arg<std::uint32_t>(c, "gap_ms"));
           std::thread([app, count, gap] {
             for (std::uint32_t i = 0; i < count; ++i) {
               app->events->emit("test:a", i);
               std::this_thread::sleep_for(gap);
             }
             app->events->emit("test:done", nullptr);
           }).detach();
           return commands::ok();
         }},
    };
  }

  test_support::TempDir home_;
  test_support::ScopedEnv home_env_;
  test_support::ScopedEnv runtime_env_;
  app::App app_;
  app::Description description_;
  shell::GtkFramework* framework_ = nullptr;  // never destroyed, like in the program
  Probes* probes_ = new Probes;
};

#define REQUIRE_DISPLAY() \
  if (!have_display()) GTEST_SKIP() << "no X display (run through scripts/test)"

TEST(ShellWindow, HiddenUntilShowMainWindow) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  EXPECT_EQ(gtk_window_get_title(w.framework().window()), std::string("Sorvanta Player"));
  int width = 0, height = 0;
  gtk_window_get_default_size(w.framework().window(), &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 820);
  w.pump_for(300ms);
  EXPECT_FALSE(w.mapped()) << "the window must stay hidden until the page asks";
  EXPECT_FALSE(startup_guard::MAIN_SHOWN.load());

  EXPECT_EQ(w.invoke("show_main_window"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(w.pump_until([&] { return w.mapped(); }));
  EXPECT_TRUE(startup_guard::MAIN_SHOWN.load());
  int min_w = 0, min_h = 0;
  gtk_window_resize(w.framework().window(), 100, 100);
  w.pump_for(300ms);
  gtk_window_get_size(w.framework().window(), &min_w, &min_h);
  EXPECT_GE(min_w, 960);
  EXPECT_GE(min_h, 640);
}

TEST(ShellWindow, TheRememberedSizeIsRestoredButNeverTheVisibility) {
  REQUIRE_DISPLAY();
  Window w("/harness.html", [] {
    ASSERT_TRUE(config::save_to(shell::window_state_path(),
                                json{{"main", {{"width", 1000}, {"height", 500}, {"maximized", false}, {"visible", true}}}}));
  });
  w.wait_for_bridge();
  int width = 0, height = 0;
  gtk_window_get_default_size(w.framework().window(), &width, &height);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 640) << "never below the minimum";
  w.pump_for(200ms);
  EXPECT_FALSE(w.mapped());
}

TEST(ShellWindow, CommandsRoundTripWithTheirAnswersAndErrors) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  struct Case {
    const char* cmd;
    json args;
    json expected;
  } cases[] = {
      {"app_version", json::object(), {{"ok", true}, {"value", "35.1009"}}},
      {"nope", json::object(), {{"ok", false}, {"error", "Command nope not found"}}},
      {"set_fullscreen", json::object(),
       {{"ok", false},
        {"error",
         "invalid args `fullscreen` for command `set_fullscreen`: command set_fullscreen missing required key "
         "fullscreen"}}},
      {"set_fullscreen", {{"fullscreen", "yes"}},
       {{"ok", false},
        {"error", "invalid args `fullscreen` for command `set_fullscreen`: invalid type: string \"yes\", expected a "
                  "boolean"}}},
      {"test_object_error", json::object(),
       {{"ok", false}, {"error", {{"kind", "tooMany"}, {"limit", 5000}, {"nested", {1, "x"}}}}}},
      {"open_url", {{"url", "ftp://example.org/"}}, {{"ok", false}, {"error", "only http(s) URLs are allowed"}}},
      {"plugin:window|set_fullscreen", json::object(),
       {{"ok", false}, {"error", "Command plugin:window|set_fullscreen not allowed by ACL"}}},
      {"get_startup_file", json::object(), {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(w.invoke(c.cmd, c.args), c.expected) << c.cmd;

  auto pool = w.invoke("test_pool");
  ASSERT_TRUE(pool["ok"].get<bool>());
  EXPECT_TRUE(pool["value"].get<std::string>().starts_with("worker:")) << pool.dump();
}

TEST(ShellWindow, MainThreadCommandsAnswerInOrderAlsoAfterADeferredOne) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  ASSERT_TRUE(w.invoke("show_main_window")["ok"].get<bool>());
  // set_fullscreen waits for the window manager; app_version, sent right after, must not
  // overtake it.
  auto order = w.page(R"(
    const order = [];
    await Promise.all([
      invoke("set_fullscreen", { fullscreen: true }).then((v) => order.push(["set_fullscreen", v])),
      invoke("app_version").then((v) => order.push(["app_version", v])),
      invoke("is_fullscreen").then((v) => order.push(["is_fullscreen", v])),
    ]);
    return order;)");
  EXPECT_EQ(order, json::parse(R"([["set_fullscreen", true], ["app_version", "35.1009"], ["is_fullscreen", true]])"));
}

// Pool commands by the hundred, all in flight at once and answered from worker threads, with
// texts of every size and errors among them: each reaches its own caller, whole.
TEST(ShellWindow, PoolCommandsInBurstsAnswerEachCallerWhole) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  auto got = w.page(R"(
    let wrong = 0, answered = 0;
    for (let burst = 0; burst < 6; ++burst) {
      const calls = [];
      for (let i = 0; i < 300; ++i) {
        const text = "x".repeat((i * 37) % 5000) + i;
        calls.push(i % 5 === 4
          ? settle(() => invoke("test_pool_echo", { text, fail: true })).then((r) => { answered++; if (r.ok || r.error !== text) wrong++; })
          : invoke("test_pool_echo", { text }).then((v) => { answered++; if (v !== text) wrong++; }));
      }
      await Promise.all(calls);
    }
    return { wrong, answered };)", 60s);
  EXPECT_EQ(got, json({{"wrong", 0}, {"answered", 1800}}));
}

// A page whose process died is loaded again and its bridge works as before.
TEST(ShellWindow, APageWhoseProcessEndedIsLoadedAgain) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  ASSERT_EQ(w.page("window.__before = 1; return 1;"), 1);
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(w.framework().web_view()));
  ASSERT_TRUE(w.pump_until([&] { return w.framework().page_reloads() == 1; }));
  ASSERT_TRUE(w.pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w.framework().web_view())); }));
  w.pump_for(200ms);
  w.wait_for_bridge();
  EXPECT_EQ(w.page("return window.__before ?? null;"), nullptr) << "not a fresh page";
  EXPECT_EQ(w.invoke("app_version"), json({{"ok", true}, {"value", "35.1009"}}));
  EXPECT_TRUE(w.invoke("test_pool")["ok"].get<bool>());
  // The new process's page extension serves the page again, and events reach it.
  EXPECT_TRUE(w.framework().page_extension_ready());
  auto got = w.page(R"(
    const a = [];
    listen("test:a", (n) => a.push(n));
    const done = new Promise((resolve) => listen("test:done", resolve));
    await invoke("test_emit_burst", { count: 3 });
    await done;
    return a;)");
  EXPECT_EQ(got, json({0, 1, 2}));
}

namespace {

// Two senders' bursts (one of them in groups, emit_together) reach the page each in its order,
// and nothing reaches a handler after its unlisten; `extension` picks the way in.
void expect_events_in_order(bool extension) {
  Window w("/harness.html", {}, extension);
  w.wait_for_bridge();
  auto got = w.page(R"(
    const a = [], b = [], late = [];
    const stopA = listen("test:a", (n) => a.push(n));
    const stopB = listen("test:b", (n) => b.push(n));
    const done = new Promise((resolve) => listen("test:done", resolve));
    await invoke("test_emit_burst", { count: 400 });
    await done;
    // After unlisten nothing reaches the handler any more.
    stopA();
    stopB();
    listen("test:a", (n) => late.push(n));
    const again = new Promise((resolve) => listen("test:done", resolve));
    await invoke("test_emit_burst", { count: 3 });
    await again;
    return { a, b, lateLength: late.length, aLength: a.length };)");
  std::vector<int> expected(400);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got["a"].get<std::vector<int>>(), expected);
  EXPECT_EQ(got["b"].get<std::vector<int>>(), expected);
  EXPECT_EQ(got["aLength"], 400);
  EXPECT_EQ(got["lateLength"], 3);
  // The way the events went.
  EXPECT_EQ(w.framework().page_extension_ready(), extension);
}

}  // namespace

TEST(ShellWindow, EventsFromBackgroundThreadsArriveInOrder) {
  REQUIRE_DISPLAY();
  expect_events_in_order(true);
}

// The way in before the page extension is there, or when it is missing.
TEST(ShellWindow, EventsArriveInOrderThroughTheBridgesFunctionToo) {
  REQUIRE_DISPLAY();
  expect_events_in_order(false);
}

namespace {

// The garbage collections of the web process's page while `count` events, `gap_ms` apart, go
// into a page that only counts them: the engine's own log (JSC_logGC, which the web process
// inherits with this process's standard error, here a file).
int collections_during_events(bool extension, std::uint32_t count, std::uint32_t gap_ms) {
  test_support::TempDir dir;
  const auto log_file = dir.path() / "gc.log";
  const int saved = ::dup(2);
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  int collections = -1;
  {
    test_support::ScopedEnv log_gc("JSC_logGC", "1");
    Window w("/harness.html", {}, extension);
    w.wait_for_bridge();
    w.page(R"(window.seen = 0; listen("test:a", () => { window.seen++; }); return 1;)");
    w.pump_for(500ms);
    const auto before = std::filesystem::file_size(log_file);
    auto got = w.page(fmt::format(R"(
      const done = new Promise((resolve) => listen("test:done", resolve));
      await invoke("test_emit_paced", {{ count: {}, gap_ms: {} }});
      await done;
      return window.seen;)", count, gap_ms));
    EXPECT_EQ(got, count);
    std::ifstream in(log_file);
    in.seekg(static_cast<std::streamoff>(before));
    collections = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" START ") != std::string::npos && line.find("Collection") != std::string::npos) ++collections;
  }
  ::dup2(saved, 2);
  ::close(saved);
  return collections;
}

}  // namespace

// Each call of a script function into the page lets a script context go, and the engine
// counts each as a tenth of its heap abandoned: a collection of the whole heap every few
// events of a steady flow. The page extension's way lets nothing go per event.
TEST(ShellWindow, ASteadyFlowOfEventsCostsThePageNoCollectionsOfItsOwn) {
  REQUIRE_DISPLAY();
  constexpr std::uint32_t kEvents = 240, kGapMs = 25;  // about 6 s, at the meters' rate
  const int collections = collections_during_events(true, kEvents, kGapMs);
  RecordProperty("collections", collections);
  EXPECT_LE(collections, 2) << "collections of the page's heap while " << kEvents << " events arrived";
}

TEST(ShellWindow, AFramedPageOfAnotherOriginReachesNoCommand) {
  REQUIRE_DISPLAY();
  Window w("/frame.html");
  w.wait_for_bridge();
  auto report = w.page(R"(
    for (let i = 0; i < 200 && !window.frameReport; ++i) await new Promise((r) => setTimeout(r, 25));
    await invoke("test_probe", { text: "top" });
    return window.frameReport;)");
  ASSERT_TRUE(report.is_object()) << "the framed page never reported";
  EXPECT_EQ(report["seen"], (json{"no-handler", "no-parent", "no-bridge"}));
  // Give a stray message from the frame every chance to arrive before looking.
  w.pump_for(300ms);
  EXPECT_EQ(w.probes().all(), std::vector<std::string>{"top"});
}

TEST(ShellWindow, TheMainFrameNeverLeavesTheProgramsScheme) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  w.page(R"(location.href = "data:text/html,<p>elsewhere</p>"; return null;)");
  w.pump_for(500ms);
  std::string uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w.framework().web_view()));
  EXPECT_TRUE(uri.starts_with("sorvanta://")) << uri;
  w.wait_for_bridge();
  EXPECT_EQ(w.invoke("app_version")["value"], "35.1009");
}

TEST(ShellWindow, StartFullscreenAppliesOnceWithOneEvent) {
  REQUIRE_DISPLAY();
  Window w;
  ASSERT_TRUE(config::save_settings(json{{"startFullscreen", true}}));
  w.wait_for_bridge();
  w.page(R"(window.fullscreenEvents = []; listen("app:fullscreen", (v) => fullscreenEvents.push(v)); return null;)");
  EXPECT_EQ(w.invoke("show_main_window")["ok"], true);
  EXPECT_TRUE(w.fullscreen());
  EXPECT_TRUE(w.app().fullscreen->value.load());
  EXPECT_EQ(w.invoke("is_fullscreen")["value"], true);

  EXPECT_EQ(w.invoke("set_fullscreen", {{"fullscreen", false}})["value"], false);
  EXPECT_EQ(w.invoke("show_main_window")["ok"], true);
  w.pump_for(300ms);
  EXPECT_FALSE(w.fullscreen()) << "startFullscreen applies once per process";
  EXPECT_EQ(w.page("return window.fullscreenEvents;"), json::array({true}));
}

TEST(ShellWindow, SetFullscreenToTheCurrentStateDoesNotSwitch) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  ASSERT_EQ(w.invoke("show_main_window")["ok"], true);
  std::atomic<int> switches{0};
  g_signal_connect(w.framework().window(), "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) ++*static_cast<std::atomic<int>*>(p);
                     return FALSE;
                   }),
                   &switches);
  EXPECT_EQ(w.invoke("set_fullscreen", {{"fullscreen", false}})["value"], false);
  w.pump_for(200ms);
  EXPECT_EQ(switches.load(), 0);
  EXPECT_EQ(w.invoke("set_fullscreen", {{"fullscreen", true}})["value"], true);
  EXPECT_EQ(switches.load(), 1);
  EXPECT_EQ(w.invoke("set_fullscreen", {{"fullscreen", true}})["value"], true);
  w.pump_for(200ms);
  EXPECT_EQ(switches.load(), 1);
  EXPECT_EQ(w.invoke("toggle_fullscreen")["value"], false);
  EXPECT_FALSE(w.app().fullscreen->value.load());
}

// The window manager of this display: the openbox process whose DISPLAY is ours (0: none).
pid_t window_manager_pid() {
  const std::string ours = std::string("DISPLAY=") + std::getenv("DISPLAY");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "openbox") continue;
    std::ifstream environ_file(entry.path() / "environ");
    std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, end - at, ours) == 0) return static_cast<pid_t>(std::stol(name));
      at = end + 1;
    }
  }
  return 0;
}

// Stops the window manager while it lives, so that it answers no request. A helper resumes it
// after a few seconds even when this process dies first.
struct FrozenWindowManager {
  pid_t wm;
  pid_t guard = -1;
  explicit FrozenWindowManager(pid_t pid) : wm(pid) {
    guard = ::fork();
    if (guard == 0) {
      ::sleep(8);
      ::kill(wm, SIGCONT);
      ::_exit(0);
    }
    ::kill(wm, SIGSTOP);
  }
  ~FrozenWindowManager() {
    ::kill(wm, SIGCONT);
    if (guard > 0) {
      ::kill(guard, SIGKILL);
      ::waitpid(guard, nullptr, 0);
    }
  }
};

// A remote full-screen switch that the window manager does not confirm within the wait: the
// flag the Control API reads stays what the window is, the late confirmation still reaches the
// flag and the page, and the next remote toggle goes the right way.
TEST(ShellWindow, TheFullScreenFlagFollowsTheWindowWhenTheWindowManagerIsLate) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  w.page(R"(window.fullscreenEvents = []; listen("app:fullscreen", (v) => fullscreenEvents.push(v)); return null;)");
  ASSERT_EQ(w.invoke("show_main_window")["ok"], true);
  ASSERT_TRUE(w.pump_until([&] { return w.mapped(); }));
  w.pump_for(300ms);
  const pid_t wm = window_manager_pid();
  if (wm <= 0) GTEST_SKIP() << "no openbox on this display";
  control::AppControl control(w.app());
  auto flag = [&] { return w.app().fullscreen->value.load(); };
  auto events = [&] { return w.page("return window.fullscreenEvents;"); };
  {
    FrozenWindowManager frozen(wm);
    control.set_fullscreen(!control.view().fullscreen);
    w.pump_for(std::chrono::milliseconds(shell::kFullscreenWaitMs) + 500ms);
    EXPECT_FALSE(w.fullscreen());
    EXPECT_FALSE(flag()) << "the flag says full screen while the window is not";
    EXPECT_EQ(events(), json::array({false}));
  }
  // Resumed, the window manager carries out the request it held.
  EXPECT_TRUE(w.pump_until([&] { return w.fullscreen() && flag(); }, 10s));
  EXPECT_TRUE(w.pump_until([&] { return events() == json::array({false, true}); }, 5s)) << events();
  control.set_fullscreen(!control.view().fullscreen);
  EXPECT_TRUE(w.pump_until([&] { return !w.fullscreen() && !flag(); }, 10s)) << "the toggle went the wrong way";
}

TEST(ShellWindow, EmbeddedFilesAreServedThroughTheScheme) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  auto got = w.page(R"(
    const probe = async (path) => {
      const r = await fetch(path);
      const text = await r.text();
      return { type: r.headers.get("content-type"), title: (text.match(/<title>([^<]*)</) ?? [])[1] ?? null,
               length: text.length };
    };
    return { root: await probe("/"), unknown: await probe("/no/such/file"), harness: await probe("/harness"),
             js: await probe("/harness.js") };)");
  EXPECT_EQ(got["root"]["type"], "text/html");
  EXPECT_EQ(got["root"]["title"], "Sorvanta Player");
  EXPECT_EQ(got["unknown"]["title"], "Sorvanta Player");
  EXPECT_EQ(got["unknown"]["length"], got["root"]["length"]) << "unknown paths answer the page document";
  EXPECT_EQ(got["harness"]["type"], "text/html");
  EXPECT_EQ(got["js"]["type"], "text/javascript");
}

TEST(ShellWindow, ChooseFileOffersTheFourFiltersAndAnswersNullWhenCancelled) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  w.page(R"(window.chosen = undefined;
    settle(() => invoke("choose_file", { labels: { all: "All", video: "Video", audio: "Audio", playlist: "Lists" } }))
      .then((r) => (window.chosen = r));
    return null;)");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(w.pump_until([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(t->data)) dialog = GTK_WIDGET(t->data);
    g_list_free(tops);
    return dialog != nullptr;
  }));
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(filters);
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Video", "Audio", "Lists"}));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(w.page(R"(
    for (let i = 0; i < 200 && window.chosen === undefined; ++i) await new Promise((r) => setTimeout(r, 25));
    return window.chosen ?? "no answer";)"),
            (json{{"ok", true}, {"value", nullptr}}));

  EXPECT_EQ(w.invoke("choose_file", {{"labels", {"a", "b"}}})["error"],
            "invalid args `labels` for command `choose_file`: invalid length 2, expected struct FileDialogLabels with "
            "4 elements");
}

TEST(ShellWindow, OnMainThreadRunsWorkerJobsOnTheLoopAndReportsDroppedOnes) {
  REQUIRE_DISPLAY();
  Window w;
  auto& loop = w.framework().loop();
  auto ran = std::async(std::launch::async, [&] {
    return app::on_main_thread(loop, [&] { return loop.is_main_thread() ? 42 : -1; });
  });
  ASSERT_TRUE(w.pump_until([&] { return ran.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(ran.get(), 42);

  // A job still queued when the loop ends is dropped, and the waiter hears it.
  auto queued = std::async(std::launch::async, [&] { return app::on_main_thread(loop, [] { return 1; }); });
  std::this_thread::sleep_for(50ms);
  loop.close();
  auto answer = queued.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the main thread dropped the job");
  EXPECT_FALSE(loop.post([] {}));
}

// A real drag from another window of this process, driven by the X test extension: the page
// hears enter with the paths, over, and drop with the paths; a drag that goes away, leave.
TEST(ShellWindow, FileDragsOverTheViewAreReportedToThePage) {
  REQUIRE_DISPLAY();
  Window w;
  w.wait_for_bridge();
  ASSERT_EQ(w.invoke("show_main_window")["ok"], true);

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 160, 160);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), area);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  auto give_uris = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///media/a%20b.mp4", "file:///media/c.wav", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  };
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_uris), nullptr);

  gtk_widget_show_all(source);
  ASSERT_TRUE(w.pump_until([&] { return gtk_widget_get_mapped(area); }));
  w.pump_for(300ms);

  int sx = 0, sy = 0, vx = 0, vy = 0;
  gdk_window_get_origin(gtk_widget_get_window(area), &sx, &sy);
  GtkAllocation alloc;
  gtk_widget_get_allocation(area, &alloc);
  sx += alloc.width / 2, sy += alloc.height / 2;
  gdk_window_get_origin(gtk_widget_get_window(w.framework().web_view()), &vx, &vy);
  GtkAllocation view;
  gtk_widget_get_allocation(w.framework().web_view(), &view);
  const int tx = vx + view.width / 2, ty = vy + view.height / 2;
  ASSERT_FALSE(tx >= sx - 80 && tx <= sx + 80 && ty >= sy - 80 && ty <= sy + 80) << "the windows overlap";

  auto drag = [&](bool drop) {
    std::string script = fmt::format(
        "xdotool mousemove {} {} sleep 0.2 mousedown 1 sleep 0.1 mousemove {} {} sleep 0.2 mousemove {} {} sleep 0.3 "
        "mousemove {} {} sleep 0.3 {} mouseup 1",
        sx, sy, sx + 15, sy + 15, tx - 20, ty - 20, tx, ty, drop ? "" : fmt::format("mousemove {} {} sleep 0.3", sx, sy));
    return std::thread([script] { EXPECT_EQ(std::system(script.c_str()), 0); });
  };

  auto dropped = drag(true);
  auto got_drop = [&] {
    return w.page("return window.drags.some((d) => d.type === 'drop');") == true;
  };
  bool ok = w.pump_until(got_drop, 15s);
  dropped.join();
  ASSERT_TRUE(ok) << w.page("return window.drags;").dump();
  auto drags = w.page("return window.drags;");
  ASSERT_GE(drags.size(), 2u);
  EXPECT_EQ(drags.front()["type"], "enter");
  EXPECT_EQ(drags.front()["paths"], (json{"/media/a b.mp4", "/media/c.wav"}));
  const auto& last = drags.back();
  EXPECT_EQ(last["type"], "drop");
  EXPECT_EQ(last["paths"], (json{"/media/a b.mp4", "/media/c.wav"}));
  EXPECT_NEAR(last["position"]["x"].get<double>(), view.width / 2.0, 3);
  EXPECT_NEAR(last["position"]["y"].get<double>(), view.height / 2.0, 3);
  for (std::size_t i = 1; i + 1 < drags.size(); ++i) EXPECT_EQ(drags[i]["type"], "over") << drags.dump();

  w.page("window.drags = []; return null;");
  auto left = drag(false);
  ok = w.pump_until([&] { return w.page("return window.drags.some((d) => d.type === 'leave');") == true; }, 15s);
  left.join();
  ASSERT_TRUE(ok) << w.page("return window.drags;").dump();
  drags = w.page("return window.drags;");
  EXPECT_EQ(drags.front()["type"], "enter");
  EXPECT_EQ(drags.back(), (json{{"type", "leave"}}));
}

}  // namespace
