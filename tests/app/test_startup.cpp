// Start-up and the main window's commands against a window host of the test's own: the
// argument scan, the watchdog's message, show_main_window with startFullscreen, full screen,
// the start-up file, web addresses, the file dialog and the second-start hand-over.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "settings/config.hpp"
#include "control/main_window.hpp"
#include "media/queue.hpp"
#include "base/runtime.hpp"
#include "app/startup.hpp"
#include "support/support.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs commands by name against an App whose window, page events and file dialog are in-memory
// fakes, then checks both the reply and what the fakes recorded. The fixture wires the App to the
// fakes, and its call() dispatches a command and turns a manual loop until the reply is in. The
// second-start tests enter through main_window::second_start instead and read the parked file and
// the events. Two flags are process-wide, so the fixture clears them before each test. The first
// two tests check plain functions and need no fixture.
TEST(StartupScan, TheFirstArgumentThatIsNoOptionEndsTheScan) {
  const fs::path cwd = "/work/dir";
  // A relative name is joined to cwd, while an absolute path or a web address comes back
  // unchanged. With {"movie.mp4", "other.mp4"} the first name ends the scan, so other.mp4 has no
  // effect on the result.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"-x", "movie.mp4"}, "/work/dir/movie.mp4"},
      {{"movie.mp4", "other.mp4"}, "/work/dir/movie.mp4"},
      {{"-a", "-b"}, ""},
      {{}, ""},
      {{"", "movie.mp4"}, ""},  // an empty argument ends the scan with no file
      {{"  \"''\"  ", "movie.mp4"}, ""},  // only quotes and blanks
      {{"--flag", "http://host/live.m3u8"}, "http://host/live.m3u8"},
      {{"/abs/clip.mov"}, "/abs/clip.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::scan_arguments(c.args, cwd), c.expected) << testing::PrintToString(c.args);
  // With no working folder there is nothing to join a relative name to, so it comes back as given.
  EXPECT_EQ(app::scan_arguments(std::vector<std::string>{"movie.mp4"}, std::nullopt), "movie.mp4");
}

TEST(StartupGuard, TheWatchdogMessageNamesTheProductAndTheWebEngine) {
  EXPECT_EQ(startup_guard::watchdog_message("Sorvanta Player", 45),
            "Sorvanta Player could not bring up its window within 45 seconds and will close.\n\n"
            "Please start it again. If this keeps happening, check that WebKitGTK (libwebkit2gtk-4.1) is installed "
            "and working.\n");
}

// The lock lets a command emit from a worker thread while the test thread copies the list through
// sent(). Payloads are stored as plain json, so comparisons don't depend on key order.
struct Events : app::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> sent;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::string(name), payload);
  }
};

// A window host whose window manager confirms full screen on the next loop turn.
struct FakeHost : main_window::WindowHost {
  test_support::ManualLoop* loop = nullptr;
  bool has_window = true;
  bool fullscreen = false;
  bool shown = false;
  // show_error fails a single show and is then used up; switch_error fails each switch until the
  // test clears it.
  std::optional<std::string> show_error, switch_error;
  int shows = 0, focuses = 0, unminimizes = 0, switches = 0;
  std::optional<main_window::ChosenFile> dialog_answer;  // nullopt: the dialog goes away silently
  std::array<main_window::FileFilter, 4> last_filters;

  // The host's own address serves as a non-null window handle; the other methods ignore it.
  void* main_window() override { return has_window ? this : nullptr; }
  void unminimize(void*) override { ++unminimizes; }
  std::expected<void, std::string> show(void*) override {
    ++shows;
    if (show_error) return std::unexpected(*std::exchange(show_error, std::nullopt));
    shown = true;
    return {};
  }
  void focus(void*) override { ++focuses; }
  std::expected<bool, std::string> is_fullscreen(void*) override { return fullscreen; }
  void set_fullscreen(void*, bool on, std::function<void(std::expected<void, std::string>)> done) override {
    ++switches;
    // A refusal reaches the callback before set_fullscreen returns, while a success arrives only
    // on a later loop turn, so callers are exercised with both timings.
    if (switch_error) return done(std::unexpected(*switch_error));
    loop->post([this, on, done] {
      // The state changes before done runs, so a callback that reads is_fullscreen sees the new
      // value.
      fullscreen = on;
      done({});
    });
  }
  std::expected<double, std::string> scale_factor(void*) override { return 1.0; }
  void choose_file(const std::array<main_window::FileFilter, 4>& filters,
                   std::function<void(main_window::ChosenFile)> done) override {
    last_filters = filters;
    // Without an answer, done is dropped uncalled, which the waiting command has to notice by
    // itself.
    if (dialog_answer) done(*dialog_answer);
  }
};

class WindowCommands : public testing::Test {
 protected:
  void SetUp() override {
    // Both flags outlive a test. A true left in START_FULLSCREEN_APPLIED would make the next
    // test's startFullscreen look already spent.
    main_window::START_FULLSCREEN_APPLIED.store(false);
    startup_guard::MAIN_SHOWN.store(false);
    host.loop = &loop;
    app.loop = &loop;
    app.events = &events;
    app.window_host = &host;
    app.fullscreen = &flag;
    app.startup = &startup;
    // Background jobs go to the real worker pool, so a command's work may run off the test thread;
    // call() therefore waits for the reply.
    registry = std::make_unique<commands::Registry>(app::command_table(), app, loop, [](std::function<void()> job) {
      runtime::worker_pool().post(std::move(job));
    });
  }

  // Sends one command and turns the loop until its reply is in. If none comes, the expectation
  // fails and a "no answer" failure is returned, so the caller never reads an empty optional.
  commands::Reply call(const std::string& name, json args = json::object()) {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(registry->dispatch({name, std::move(args), nullptr, [&](commands::Reply r) { reply = std::move(r); }}));
    EXPECT_TRUE(loop.run_until([&] { return reply.has_value(); }));
    return reply.value_or(commands::fail("no answer"));
  }
  void write_settings(const json& j) { ASSERT_TRUE(config::save_to(config::settings_path(), j)); }
  std::vector<std::pair<std::string, json>> sent() {
    std::lock_guard lock(events.mutex);
    return events.sent;
  }

  // Member order matters, since destruction runs in reverse: the registry goes before the app,
  // loop and host it works with, and the HOME guard goes before the directory it points at.
  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  test_support::ManualLoop loop;
  FakeHost host;
  Events events;
  app::FullscreenFlag flag;
  app::AppStartupState startup;
  app::App app;
  std::unique_ptr<commands::Registry> registry;
};

TEST_F(WindowCommands, ShowMainWindowAppliesStartFullscreenOnce) {
  write_settings({{"startFullscreen", true}});
  EXPECT_EQ(call("show_main_window"), commands::ok());
  EXPECT_TRUE(host.shown);
  EXPECT_EQ(host.focuses, 1);
  EXPECT_EQ(host.unminimizes, 1);
  EXPECT_TRUE(host.fullscreen);
  EXPECT_TRUE(flag.value.load());
  EXPECT_TRUE(startup_guard::MAIN_SHOWN.load());
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, json>>{{"app:fullscreen", true}}));

  // Leaving full screen by hand makes a second use of the setting visible: it would turn this back
  // to true and send another event.
  host.fullscreen = false;
  EXPECT_EQ(call("show_main_window"), commands::ok());
  EXPECT_EQ(host.shows, 2);
  EXPECT_FALSE(host.fullscreen) << "the setting applies once per process";
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(WindowCommands, StartFullscreenMustBeABoolean) {
  write_settings({{"startFullscreen", "yes"}});
  EXPECT_EQ(call("show_main_window"), commands::ok());
  // Zero switches shows that the string "yes" is not converted to true; the host isn't even asked.
  EXPECT_EQ(host.switches, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(WindowCommands, AFailedFirstShowSpendsTheStartFullscreenWish) {
  write_settings({{"startFullscreen", true}});
  host.show_error = "the window is gone";
  EXPECT_EQ(call("show_main_window"), commands::fail("the window is gone"));
  EXPECT_FALSE(startup_guard::MAIN_SHOWN.load());
  EXPECT_EQ(call("show_main_window"), commands::ok());
  EXPECT_TRUE(startup_guard::MAIN_SHOWN.load());
  // The second show succeeds yet asks for no switch, so the wish is taken before the show is tried
  // and is not given back on failure.
  EXPECT_EQ(host.switches, 0);
}

TEST_F(WindowCommands, AFailedSwitchIsLoggedAndTheWindowStillShows) {
  test_support::ScopedCapture capture;
  write_settings({{"startFullscreen", true}});
  host.switch_error = "no window manager";
  EXPECT_EQ(call("show_main_window"), commands::ok());
  EXPECT_TRUE(capture.sink().contains("could not start in full screen: no window manager"));
  EXPECT_TRUE(startup_guard::MAIN_SHOWN.load());
  // The event reports a real change of state, so a refused switch sends none.
  EXPECT_TRUE(sent().empty());
}

TEST_F(WindowCommands, WithoutAWindowShowAnswersMainWindowNotFound) {
  host.has_window = false;
  EXPECT_EQ(call("show_main_window"), commands::fail("main window not found"));
  EXPECT_FALSE(startup_guard::MAIN_SHOWN.load());
}

TEST_F(WindowCommands, FullScreenCommandsReadTheStateBack) {
  EXPECT_EQ(call("is_fullscreen"), commands::ok(false));
  EXPECT_EQ(call("set_fullscreen", {{"fullscreen", false}}), commands::ok(false));
  EXPECT_EQ(host.switches, 0) << "the current state is not switched again";
  EXPECT_EQ(call("set_fullscreen", {{"fullscreen", true}}), commands::ok(true));
  EXPECT_TRUE(flag.value.load());
  EXPECT_EQ(call("toggle_fullscreen"), commands::ok(false));
  EXPECT_FALSE(flag.value.load());
  // Setting false while already windowed costs nothing; setting true and then toggling cost one
  // switch each, which makes 2.
  EXPECT_EQ(host.switches, 2);
  host.switch_error = "refused";
  // The toggle left the window out of full screen, so this request does reach the host and brings
  // back its error.
  EXPECT_EQ(call("set_fullscreen", {{"fullscreen", true}}), commands::fail("refused"));
  EXPECT_TRUE(sent().empty()) << "the page asked, and reads the answer";
}

TEST_F(WindowCommands, TheStartupFileIsAnsweredOnce) {
  startup.file = "/media/first.mp4";
  EXPECT_EQ(call("get_startup_file"), commands::ok("/media/first.mp4"));
  // The first answer marks the file as consumed, so a repeated request gets an empty success, not
  // an error.
  EXPECT_EQ(call("get_startup_file"), commands::ok());
  EXPECT_TRUE(startup.consumed);
}

TEST_F(WindowCommands, OpenUrlTakesOnlyWebAddressesAndPassesThemAsOneArgument) {
  for (const char* bad : {"HTTP://example.org", "ftp://example.org", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_EQ(call("open_url", {{"url", bad}}), commands::fail("only http(s) URLs are allowed")) << bad;

  // A stand-in for xdg-open that records its arguments, one per line.
  fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  test_support::write_file(bin / "xdg-open",
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // A shell would split or run parts of this address. One unchanged line in the recorded file
  // shows that it arrived as a single argument.
  const std::string url = "http://example.org/a b;$(touch pwned)&x=1";
  EXPECT_EQ(call("open_url", {{"url", url}}), commands::ok());
  auto opened = home.path() / "opened";
  // The reply can come before the script has finished, so this waits up to 200 x 10 ms. The
  // redirection creates the file before anything is written to it, hence the short extra pause.
  for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(test_support::read_file(opened), url + "\n");
  EXPECT_FALSE(fs::exists(home.path() / "pwned"));

  // This folder is never created, so the program lookup fails and the reply carries the system's
  // error text.
  test_support::ScopedEnv nothing("PATH", (home.path() / "empty").string());
  auto missing = call("open_url", {{"url", "https://example.org"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(WindowCommands, ChooseFileDecodesItsLabelsAndAnswersTheDialog) {
  json labels{{"all", "All media"}, {"video", "Video"}, {"audio", "Audio"}, {"playlist", "Playlists"}};
  host.dialog_answer = main_window::ChosenFile(std::optional<std::string>("/media/a.mkv"));
  EXPECT_EQ(call("choose_file", {{"labels", labels}}), commands::ok("/media/a.mkv"));
  EXPECT_EQ(host.last_filters[0].caption, "All media");
  EXPECT_EQ(host.last_filters[0].extensions.size(), 25u);
  EXPECT_EQ(host.last_filters[1].extensions.size(), 9u);
  EXPECT_EQ(host.last_filters[2].extensions.size(), 10u);
  EXPECT_EQ(host.last_filters[3].extensions, (std::vector<std::string_view>{"m3u", "m3u8"}));
  auto& video = host.last_filters[1].extensions;
  EXPECT_EQ(std::find(video.begin(), video.end(), "m4v"), video.end()) << "m4v is offered only under all";

  // The dialog answers here, but with no file: that is an empty success, unlike the dialog that
  // never answers below.
  host.dialog_answer = main_window::ChosenFile(std::optional<std::string>());
  // Labels may also come as an array, read in the order all, video, audio, playlist, so "P" lands
  // in filter 3.
  EXPECT_EQ(call("choose_file", {{"labels", {"A", "V", "Au", "P"}}}), commands::ok());
  EXPECT_EQ(host.last_filters[3].caption, "P");

  host.dialog_answer.reset();
  EXPECT_EQ(call("choose_file", {{"labels", labels}}), commands::fail("receiving on a closed channel"));

  // Each row breaks the labels in one way: a field left out, a wrong value type, an array one
  // short, and a value that is neither object nor array.
  struct Bad {
    json labels;
    const char* reason;
  } bad[] = {
      {json{{"all", "a"}, {"video", "v"}, {"audio", "x"}}, "missing field `playlist`"},
      {json{{"all", 1}, {"video", "v"}, {"audio", "x"}, {"playlist", "p"}}, "invalid type: integer `1`, expected a string"},
      {json{"a", "b", "c"}, "invalid length 3, expected struct FileDialogLabels with 4 elements"},
      {json("labels"), "invalid type: string \"labels\", expected struct FileDialogLabels"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(call("choose_file", {{"labels", b.labels}}),
              commands::fail(std::string("invalid args `labels` for command `choose_file`: ") + b.reason))
        << b.labels.dump();
}

TEST_F(WindowCommands, ASecondStartParksItsFileAndTellsThePage) {
  test_support::ScopedCapture capture;
  startup.consumed = true;
  // The first argument is the program's own name and must be skipped, or it would end the scan as
  // a file. Here only an option follows, so no file is handed over.
  main_window::second_start(app, {"sorvanta-player", "-x"}, "/work");
  loop.run_pending();
  EXPECT_EQ(host.shows, 1) << "the running window is shown";
  EXPECT_TRUE(sent().empty());

  // Blanks and quotes around the name are stripped before it is joined to /work, and more.mp4 is
  // ignored.
  main_window::second_start(app, {"sorvanta-player", "-y", " 'clip.mp4' ", "more.mp4"}, "/work");
  loop.run_pending();
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, json>>{{"player://open-file", "/work/clip.mp4"}}));
  EXPECT_EQ(startup.file, "/work/clip.mp4");
  EXPECT_TRUE(startup.consumed) << "consumed is left as it is";
  EXPECT_TRUE(capture.sink().contains("single_instance handoff media: /work/clip.mp4"));

  main_window::second_start(app, {"sorvanta-player", "rel.mp4"}, "");
  // No loop turn is needed before this check: the file is parked before second_start returns.
  EXPECT_EQ(startup.file, "rel.mp4") << "without a working folder the name is used as given";
}

// With a play queue, the handed-over file is opened in it (autoplay) before the page is told;
// a file that cannot be opened is logged and still handed to the page.
TEST_F(WindowCommands, ASecondStartOpensItsFileInThePlayQueue) {
  // Records each load and reports success; the other overrides do nothing.
  struct Player : queue::Player {
    std::vector<std::pair<std::string, bool>> loads;
    std::expected<void, std::string> load_file(std::string_view location, bool autoplay) override {
      loads.emplace_back(std::string(location), autoplay);
      return {};
    }
    void set_aspect_ratio(std::string_view) override {}
    bool restart_if_finished() override { return false; }
    void rewind_to_start() override {}
  } player;
  struct Host : queue::QueueHost {
    bool looping() override { return false; }
    std::string default_aspect() override { return "auto"; }
    void list_changed(const queue::QueueView&) override {}
    void entry_started() override {}
  } queue_host;
  std::mutex player_lock;
  queue::PlayQueue queue(player_lock, player, queue_host);
  // The app keeps a plain pointer to this local queue and outlives it, so the pointer is cleared
  // at the end of the test.
  app.queue = &queue;
  test_support::ScopedCapture capture;

  main_window::second_start(app, {"sorvanta-player", "http://example.invalid/live.mp3"}, "/work");
  ASSERT_EQ(player.loads.size(), 1u);
  EXPECT_EQ(player.loads[0], (std::pair<std::string, bool>{"http://example.invalid/live.mp3", true}));
  EXPECT_EQ(sent().back(), (std::pair<std::string, json>{"player://open-file", "http://example.invalid/live.mp3"}));

  main_window::second_start(app, {"sorvanta-player", "/work/missing.m3u"}, "/work");
  // The count stays at one because the missing playlist fails before anything reaches the player.
  EXPECT_EQ(player.loads.size(), 1u);
  EXPECT_TRUE(capture.sink().contains("single_instance handoff: /work/missing.m3u not opened: "));
  EXPECT_EQ(sent().back(), (std::pair<std::string, json>{"player://open-file", "/work/missing.m3u"}));
  app.queue = nullptr;
}

}  // namespace
