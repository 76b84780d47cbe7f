// AppControl, the one implementation of the player-control interface, over a real player,
// the output engine on the null sink, LiveFeed and a window host driven by the test.

#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "commands/shared.hpp"
#include "control/app_control.hpp"
#include "control/main_window.hpp"
#include "control/player_commands.hpp"
#include "player/live_feed.hpp"
#include "player/vlc.hpp"
#include "settings/player_prefs.hpp"
#include "support/media.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TempDir;

namespace {

// A payload arrives as ordered_json, which remembers the order of its keys. Dumping it and parsing
// it again gives a plain json, so the tests compare objects by content and not by the order in
// which the keys were written.
struct Events : app::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> sent;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::string(name), json::parse(payload.dump()));
  }
  // Hands over the list and empties it in one step under the lock. Each call therefore returns
  // just what was emitted since the call before, which lets one test check several operations in
  // turn.
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
};

// Full screen that the window manager confirms on the next loop turn, refuses, or leaves
// unconfirmed (the wait for it ends with the window as it was).
struct Host : main_window::WindowHost {
  test_support::ManualLoop* loop = nullptr;
  bool fullscreen = false;
  bool refuse = false;
  bool unconfirmed = false;
  // Refused requests count as well. A refusal leaves no event and no changed flag behind, so this
  // count is what a test can wait for.
  int requests = 0;
  void* main_window() override { return this; }
  void unminimize(void*) override {}
  std::expected<void, std::string> show(void*) override { return {}; }
  void focus(void*) override {}
  std::expected<bool, std::string> is_fullscreen(void*) override { return fullscreen; }
  // A refusal calls done at once, inside this call, while the other outcomes call it on a later
  // turn of the loop. With unconfirmed set, done still reports success although fullscreen has not
  // changed, so the caller has to ask is_fullscreen for the real outcome.
  void set_fullscreen(void*, bool on, std::function<void(std::expected<void, std::string>)> done) override {
    ++requests;
    if (refuse) return done(std::unexpected(std::string("refused")));
    loop->post([this, on, done] {
      if (!unconfirmed) fullscreen = on;
      done({});
    });
  }
  std::expected<double, std::string> scale_factor(void*) override { return 1.0; }
  void choose_file(const std::array<main_window::FileFilter, 4>&, std::function<void(main_window::ChosenFile)>) override {}
};

// One set of real audio objects shared by the tests of this program. The volume, mute and loop
// settings live in it and outlast a test, so a test that changes them puts them back.
struct World {
  TempDir dir;
  audio_meter::LevelmeterHub hub{48000};
  audio_output::AudioOutputEngine* engine = nullptr;
  std::unique_ptr<vlc::VlcPlayer> player;
  std::unique_ptr<player_prefs::PlayerPrefs> prefs;
  std::filesystem::path wav;
};

// Built on first use and never deleted, so no player or engine is torn down while the program
// exits. If creating the player throws, the static stays uninitialised and the next call tries
// again.
World& world() {
  static World* w = [] {
    auto* w = new World;
    w->engine = &audio_output::AudioOutputEngine::create(w->hub);
    auto p = vlc::VlcPlayer::create(w->hub, *w->engine);
    if (!p) throw std::runtime_error(p.error());
    w->player = std::move(*p);
    // The settings file lies in the temporary directory, so the tests neither read nor overwrite
    // the preferences of the person running them.
    w->prefs = player_prefs::PlayerPrefs::restore_from(w->dir.path() / "settings.json", *w->engine);
    w->wav = test_support::make_tone_wav(w->dir.path(), "tone.wav", 3.0);
    return w;
  }();
  return *w;
}

using test_support::wait_for;

class AppControlTest : public ::testing::Test {
 protected:
  // The fields of app are filled here, after control was already built from it. This works because
  // control looks at app when an operation is called, which is also why a test can set app.player
  // to null later.
  void SetUp() override {
    host.loop = &loop;
    app.loop = &loop;
    app.events = &events;
    app.window_host = &host;
    app.fullscreen = &flag;
    app.live_feed = &feed;
    app.meter_hub = &world().hub;
    app.engine = world().engine;
    app.prefs = world().prefs.get();
    app.player = world().player.get();
    // The player is shared, so an earlier test may have left something loaded. Stopping it under
    // its lock gives each test the same start: no media player, and state() at -1.
    std::lock_guard lock(world().player->lock);
    world().player->stop();
  }
  void TearDown() override {
    std::lock_guard lock(world().player->lock);
    world().player->stop();
  }
  // Takes the lock for the one reading and lets it go again, so wait_for can poll this without
  // holding the player up. Without a media player the answer is -1, which is why the waits ask for
  // a time of at least 0 and not just for a small one.
  std::int64_t time_ms() {
    std::lock_guard lock(world().player->lock);
    auto* mp = world().player->media_player();
    return mp ? libvlc_media_player_get_time(mp) : -1;
  }
  // LibVLC numbers its states from 0, so -1 can't be mistaken for one of them: it means there is
  // no media player at all.
  int state() {
    std::lock_guard lock(world().player->lock);
    auto* mp = world().player->media_player();
    return mp ? libvlc_media_player_get_state(mp) : -1;
  }
  // Goes to the player directly. control.load_file would not do here, since it only sends an event
  // to the page and leaves the player as it is.
  void load(bool autoplay) {
    std::lock_guard lock(world().player->lock);
    ASSERT_TRUE(world().player->load_file(world().wav.string(), autoplay));
  }

  test_support::ManualLoop loop;
  Events events;
  Host host;
  app::FullscreenFlag flag;
  status::LiveFeed feed;
  app::App app;
  // Must stay below app, because members are built in the order of their declaration and control
  // is built from app.
  control::AppControl control{app};
};

TEST(CheckLoadPath, TrimsAndChecksLocalFiles) {
  TempDir dir;
  auto file = dir.path() / "a.wav";
  test_support::write_file(file, "x");
  struct Case {
    std::string in;
    std::string result;  // trimmed path, or the error text
    bool ok;
  } cases[] = {
      {"  " + file.string() + "  ", file.string(), true},
      {"relative/a.wav", "not an absolute path: relative/a.wav", false},
      {"/missing.wav", "no such file: /missing.wav", false},
      {dir.path().string(), "no such file: " + dir.path().string(), false},  // a folder is no file
      {" udp://239.1.1.1:5004 ", "udp://239.1.1.1:5004", true},             // addresses go unchecked
      {"   ", "no file given", false},
  };
  for (const auto& c : cases) {
    auto r = control::check_load_path(c.in);
    // Has to stop the test on a mismatch: the next line reads either the value or the error
    // according to c.ok, and reading the one that isn't there is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.in;
  }
}

TEST_F(AppControlTest, LoadAsksThePageAndTouchesNoPlayer) {
  ASSERT_TRUE(control.load_file("  " + world().wav.string() + " ", false));
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "player://load");
  EXPECT_EQ(sent[0].second, (json{{"path", world().wav.string()}, {"autoplay", false}}));
  // Still -1 after an accepted load, so the path went out in the event alone and the page has to
  // come back with the actual load.
  EXPECT_EQ(state(), -1);
  EXPECT_EQ(control.load_file("/missing.wav", true).error(), "no such file: /missing.wav");
  EXPECT_TRUE(events.take().empty());
}

TEST_F(AppControlTest, PreferencesAndViewAndMeters) {
  // Volumes above 100 are cut to 100 before they reach the engine, so 250 is stored as 100.
  control.set_volume(250);
  EXPECT_EQ(world().engine->volume.load(), 100u);
  control.set_volume(0);
  EXPECT_EQ(control.view().volume, 0u);
  control.set_mute(true);
  control.set_loop(true);
  status::PlayerView published;
  published.position_ms = 61999;
  published.duration_ms = 120000;
  published.playing = true;
  feed.put_status(published);
  osc::PlayerView v = control.view();
  // The view is put together from several places: position, duration and playing come from the
  // status published to the feed, while volume 0, mute and loop come from the settings made above
  // through control.
  EXPECT_EQ(v, (osc::PlayerView{{}, 61999, 120000, 0, true, false, true, true, false, {}}));
  // The engine and the preferences are shared with the other tests, so mute, loop and volume are
  // put back here.
  control.set_mute(false);
  control.set_loop(false);
  control.set_volume(80);

  // Taking the meters clears the peaks but keeps the loudness values. The first take gives peaks
  // 0.5 and 0.25, the second gives 0 and 0 with the same loudness, because nothing new was
  // measured in between.
  feed.put_meters(0.5f, 0.25f, -20.0, -23.5f);
  auto first = control.take_meters();
  auto second = control.take_meters();
  EXPECT_EQ(first.peak_l, 0.5f);
  EXPECT_EQ(first.peak_r, 0.25f);
  EXPECT_EQ(second.peak_l, 0.0f);
  EXPECT_EQ(second.peak_r, 0.0f);
  EXPECT_EQ(second.lufs_integrated, first.lufs_integrated);
  EXPECT_EQ(second.lufs, first.lufs);
}

TEST_F(AppControlTest, FullScreenOnTheMainThreadWithItsEvent) {
  control.set_fullscreen(true);
  EXPECT_EQ(host.requests, 0);  // handed to the main thread, not done here
  loop.run_until([&] { return flag.value.load(); });
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{{"app:fullscreen", true}}));
  // Asked again while already in full screen: asked again, announced again.
  control.set_fullscreen(true);
  loop.run_until([&] { return host.requests == 2; });
  // The host counts a request before it posts the confirmation. Running what is pending lets done
  // run, so that its event is there to be taken.
  loop.run_pending();
  EXPECT_EQ(events.take().size(), 1u);
  host.refuse = true;
  control.set_fullscreen(false);
  loop.run_until([&] { return host.requests == 3; });
  loop.run_pending();
  // The window refused to leave full screen, so the flag keeps the state the window is really in
  // and no event is sent.
  EXPECT_TRUE(flag.value.load());
  EXPECT_TRUE(events.take().empty());
}

TEST_F(AppControlTest, AnUnconfirmedSwitchLeavesTheFlagAsTheWindowIs) {
  host.unconfirmed = true;
  control.set_fullscreen(true);
  loop.run_until([&] { return host.requests == 1; });
  loop.run_pending();
  // done reported success here, yet the window never changed. The flag and the event both carry
  // what the window says, false, and not the true that was asked for.
  EXPECT_FALSE(flag.value.load()) << "the flag says full screen while the window is not";
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{{"app:fullscreen", false}}));
  // The remote toggle reads the flag: it asks for full screen again, not for leaving it.
  host.unconfirmed = false;
  control.set_fullscreen(!control.view().fullscreen);
  loop.run_until([&] { return flag.value.load(); });
  EXPECT_TRUE(host.fullscreen);
}

TEST_F(AppControlTest, ResetMetersAnnouncesIt) {
  control.reset_meters();
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{{"levelmeter:reset", nullptr}}));
}

TEST_F(AppControlTest, SeeksAreClampedAndAStoppedFileComesBackAtZero) {
  ASSERT_TRUE(world().engine->has_stream()) << "no audio output: is PulseAudio running?";
  load(true);
  // Waits for a time above 0 as well as for the playing state, so that the seeks below act on a
  // file that is really running.
  ASSERT_TRUE(wait_for([&] { return state() == vlc::kStatePlaying && time_ms() > 0; }));
  control.seek_ms(-500);
  // Playback goes on after the seek, so the time can't be compared with exactly 0. Anything below
  // 1000 ms shows that -500 was taken as the start.
  EXPECT_TRUE(wait_for([&] { return time_ms() >= 0 && time_ms() < 1000; }));
  control.skip_ms(-10000);
  EXPECT_TRUE(wait_for([&] { return time_ms() >= 0 && time_ms() < 1000; }));
  control.seek_ms(1'000'000);  // beyond the end: the end
  // The file may run out between two polls, so either the ended state or a time in the last part
  // of the tone is accepted.
  EXPECT_TRUE(wait_for([&] { return state() == vlc::kStateEnded || time_ms() > 2500; }));

  control.stop();
  EXPECT_EQ(state(), -1);
  control.seek_ms(60000);  // the file is loaded again, started, and sought to 0
  ASSERT_TRUE(wait_for([&] { return state() == vlc::kStatePlaying; }));
  // The seek asked for 60000 ms, which clamping to the tone's length would have turned into its
  // end, above 2500 as checked before. A time below 2000 shows that the file began again from the
  // start.
  EXPECT_LT(time_ms(), 2000);
}

// A network stream that plays nothing: what the player asked of its session is recorded.
struct StreamState {
  std::atomic<bool> paused = false;
  std::atomic<int> stops = 0;
};

// Holds its state through a shared pointer, so the test can still read the pause flag and the
// number of stops after the player has let go of the session.
struct FakeSession : vlc::StreamSession {
  std::shared_ptr<StreamState> state;
  explicit FakeSession(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
  void set_paused(bool paused) override { state->paused = paused; }
  bool paused() const override { return state->paused; }
  std::int64_t elapsed_ms() const override { return 0; }
  bool failed() const override { return false; }
  void stop_and_join() override { ++state->stops; }
};

struct FakeTarget : vlc::StreamTarget {
  std::string label = "Studio A";
  std::shared_ptr<StreamState> state = std::make_shared<StreamState>();
  std::optional<nlohmann::ordered_json> error;  // the start's error, when set
  const std::string& name() const override { return label; }
  // Every session started from one target shares that target's state. With error set no session is
  // made, and the caller gets a copy of the error.
  std::expected<std::unique_ptr<vlc::StreamSession>, nlohmann::ordered_json> start(
      audio_output::AudioOutputEngine&) const override {
    if (error) return std::unexpected(*error);
    return std::make_unique<FakeSession>(state);
  }
};

TEST_F(AppControlTest, AStreamStartsInThePlayerAndPausesThroughTheSameOperations) {
  auto target = std::make_shared<FakeTarget>();
  ASSERT_TRUE(control.play_stream(target).has_value());
  {
    std::lock_guard lock(world().player->lock);
    EXPECT_EQ(world().player->current_file(), "Studio A");
    EXPECT_TRUE(world().player->is_live());
  }
  // The same call pauses and resumes: the first sets the session's pause flag and the second
  // clears it.
  control.pause();
  EXPECT_TRUE(target->state->paused);
  control.pause();
  EXPECT_FALSE(target->state->paused);
  control.seek_ms(1000);  // a stream has no length: nothing seeks
  control.seek_time(1000);
  control.seek_position(0.5f);
  EXPECT_EQ(state(), -1) << "a stream plays without a LibVLC media player";
  control.stop();
  // The session is stopped exactly once, so ending a stream does not join it a second time.
  EXPECT_EQ(target->state->stops, 1);

  auto failing = std::make_shared<FakeTarget>();
  failing->error = nlohmann::ordered_json{{"kind", "codec"}, {"codec", "MP3"}};
  auto refused = control.play_stream(failing);
  ASSERT_FALSE(refused.has_value());
  // The failure holds an optional error. It is filled when the target itself failed to start and
  // empty when there is no player, as the next test checks.
  ASSERT_TRUE(refused.error().has_value());
  EXPECT_EQ(*refused.error(), *failing->error);
}

// Without a player every player operation does nothing; play_stream says there is none.
TEST_F(AppControlTest, WithoutAPlayerNothingHappens) {
  app.player = nullptr;
  std::function<void()> operations[] = {
      [&] { control.play(); },           [&] { control.pause(); },
      [&] { control.stop(); },           [&] { control.seek_ms(10); },
      [&] { control.skip_ms(-10); },    [&] { control.step_frame(); },
      [&] { control.seek_time(10); },   [&] { control.seek_position(0.5f); },
      [&] { control.set_rate(2.0f); },  [&] { control.set_aspect_ratio("16:9"); },
      [&] { control.set_audio_track(1); }, [&] { control.set_subtitle_track(1); },
  };
  for (auto& op : operations) op();
  // Reads the shared player and not app.player, so it shows that none of the operations reached
  // the real player by another way.
  EXPECT_EQ(state(), -1);
  auto started = control.play_stream(std::make_shared<FakeTarget>());
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().has_value());
  EXPECT_TRUE(events.take().empty());
}

// The page's player commands decode their arguments and act through the same operations:
// the same limits, and null answers with or without a player.
TEST_F(AppControlTest, ThePagesPlayerCommandsActThroughTheSameOperations) {
  ASSERT_TRUE(world().engine->has_stream()) << "no audio output: is PulseAudio running?";
  // Runs a handler directly with its arguments and the test's app, without a page, and expects the
  // null answer each time. The effect is then read from the engine, the preferences or the player.
  auto call = [&](commands::Reply (*handler)(commands::Call&), json args = json::object()) {
    commands::Call c{"", args, app, nullptr};
    EXPECT_EQ(handler(c), commands::ok(nullptr));
  };
  call(player_commands::set_volume, {{"vol", 150}});
  EXPECT_EQ(world().engine->volume.load(), 100u);
  call(player_commands::set_mute, {{"mute", true}});
  EXPECT_TRUE(world().engine->muted.load());
  call(player_commands::set_mute, {{"mute", false}});
  call(player_commands::set_loop, {{"on", true}});
  EXPECT_TRUE(world().prefs->looping());
  call(player_commands::set_loop, {{"on", false}});
  call(player_commands::set_volume, {{"vol", 80}});

  // Loaded without autoplay, so it is the play_media command that has to start it.
  load(false);
  call(player_commands::play_media);
  ASSERT_TRUE(wait_for([&] { return state() == vlc::kStatePlaying && time_ms() > 0; }));
  call(player_commands::seek_media, {{"timeMs", -100}});
  EXPECT_TRUE(wait_for([&] { return time_ms() >= 0 && time_ms() < 1000; }));
  call(player_commands::pause_media);
  EXPECT_TRUE(wait_for([&] { return state() == vlc::kStatePaused; }));
  call(player_commands::stop_media);
  EXPECT_EQ(state(), -1);

  app.player = nullptr;
  // The same commands again, now with no player: each has to decode its arguments and still answer
  // null instead of an error.
  for (auto [handler, args] : std::initializer_list<std::pair<commands::Reply (*)(commands::Call&), json>>{
           {player_commands::play_media, json::object()},
           {player_commands::pause_media, json::object()},
           {player_commands::stop_media, json::object()},
           {player_commands::step_frame, json::object()},
           {player_commands::seek_media, {{"timeMs", 5}}},
           {player_commands::seek_position, {{"pos", 0.5}}},
           {player_commands::set_playback_rate, {{"rate", 2.0}}},
           {player_commands::set_aspect_ratio, {{"aspect", "4:3"}}},
           {player_commands::set_audio_track, {{"id", 1}}},
           {player_commands::set_subtitle_track, {{"id", 1}}},
       })
    call(handler, args);
  commands::Call status{"get_player_status", json::object(), app, nullptr};
  EXPECT_EQ(player_commands::get_player_status(status), commands::ok(nullptr));
}

}  // namespace
