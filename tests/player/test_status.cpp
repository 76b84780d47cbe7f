// The status records, the end-of-media verdict and decision, and the publisher's passes over
// a real player.

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "commands/main_loop.hpp"
#include "settings/player_prefs.hpp"
#include "media/queue.hpp"
#include "app/queue_host.hpp"
#include "media/queue_commands.hpp"
#include "commands/registry.hpp"
#include "player/status.hpp"
#include "support/media.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(StatusPayload, TwentyKeysInOrder) {
  status::StatusPayload p;
  p.status.file_path = "/media/a.wav";
  p.status.audio_tracks = {{-1, "Disable", false}, {3, "Track 3", true}};
  p.status.rate = 1.5f;
  p.status.volume = 80;
  auto j = status::to_json(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"filePath", "isPlaying", "isPaused", "isStopped", "timeMs",
                                         "durationMs", "position", "rate", "volume", "isMuted",
                                         "hasVideo", "videoWidth", "videoHeight", "aspectRatio", "audioTracks",
                                         "subtitleTracks", "isLive", "isLooping", "queueIndex", "queueLen"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["queueIndex"].is_null());
  EXPECT_EQ(j["queueLen"], 0);
  EXPECT_TRUE(j["timeMs"].is_number_integer());
  EXPECT_EQ(j["rate"], 1.5);
  EXPECT_EQ(j["audioTracks"].dump(), R"([{"id":-1,"name":"Disable","selected":false},{"id":3,"name":"Track 3","selected":true}])");
  EXPECT_EQ(j["subtitleTracks"].dump(), "[]");
  p.queue_index = 2;
  p.queue_len = 5;
  EXPECT_EQ(status::to_json(p)["queueIndex"], 2);

  status::FailedPayload f{"udp://239.1.1.1:5004", true};
  EXPECT_EQ(status::to_json(f).dump(), R"({"filePath":"udp://239.1.1.1:5004","isLive":true})");
}

TEST(StatusEnd, VerdictTable) {
  struct Case {
    vlc::PlaybackFacts facts;
    bool ended, failed;
  };
  auto media = [](int state, bool reached, std::int64_t length) {
    vlc::PlaybackFacts f;
    f.has_media_player = true;
    f.state = state;
    f.reached_playing = reached;
    f.length_ms = length;
    return f;
  };
  auto stream = [](bool session, bool failed) {
    vlc::PlaybackFacts f;
    f.has_stream_target = true;
    f.has_session = session;
    f.session_failed = failed;
    return f;
  };
  const Case cases[] = {
      {{}, false, false},
      {media(3, true, 1000), false, false},
      {media(4, true, 1000), false, false},
      {media(6, true, 1000), true, false},
      {media(6, true, 0), true, false},     // it played: an ordinary end
      {media(6, false, 1000), true, false}, // never seen playing but with a length
      {media(6, false, 0), true, true},     // never playing, no length: it failed
      {media(6, false, -1), true, true},
      {media(7, false, 0), false, true},
      {media(7, true, 5000), false, true},
      {stream(true, false), false, false},
      {stream(true, true), false, true},
      {stream(false, true), false, false},
  };
  for (const auto& c : cases) {
    auto v = status::judge(c.facts);
    EXPECT_EQ(v.ended, c.ended) << c.facts.state << " " << c.facts.reached_playing << " " << c.facts.length_ms;
    EXPECT_EQ(v.failed, c.failed) << c.facts.state << " " << c.facts.reached_playing << " " << c.facts.length_ms;
  }
}

TEST(StatusEnd, DecisionActsOncePerPlaybackAndAgainAfterARecovery) {
  struct Step {
    std::uint64_t generation;
    bool ended, failed, act;
  };
  const Step steps[] = {
      {0, false, false, false},  // nothing loaded
      {1, false, false, false},  // a new playback that runs
      {1, true, false, true},    // its end: act once
      {1, true, false, false},
      {1, false, false, false},  // Loop restarted it in place
      {1, true, false, true},    // ended again: act again
      {2, true, false, true},    // a new load already ended at the first pass that sees it
      {3, false, true, true},    // a new load that failed
      {3, false, true, false},   // not reported twice
      {3, false, false, false},  // a stream that recovered ...
      {3, false, true, true},    // ... and failed again
      {4, false, false, false},
  };
  status::EndTracker tracker;
  for (const auto& s : steps)
    EXPECT_EQ(tracker.decide({s.ended, s.failed, s.generation}), s.act)
        << s.generation << " " << s.ended << " " << s.failed;
}

// ── the publisher over a real player ──

struct RecordingSink : app::EventSink {
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    ++deliveries;
  }
  void emit_together(std::span<const Event> group) override {
    std::lock_guard lock(mutex);
    for (const auto& e : group) events.emplace_back(std::string(e.name), e.payload);
    ++deliveries;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; });
  }
  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  // The latest payload of `name`; none until the first one was sent. The publisher sends the
  // status only every third pass, so a wait that ends early may find none yet.
  std::optional<nlohmann::json> last(std::string_view name) {
    std::lock_guard lock(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::size_t deliveries = 0;  // calls, however many events each carried
};

struct World {
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine* engine = nullptr;
  std::unique_ptr<vlc::VlcPlayer> player;
  test_support::TempDir dir;
  std::unique_ptr<player_prefs::PlayerPrefs> prefs;
  std::filesystem::path wav, garbage;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->engine = &audio_output::AudioOutputEngine::create(w->hub);
    auto p = vlc::VlcPlayer::create(w->hub, *w->engine);
    if (!p) throw std::runtime_error(p.error());
    w->player = std::move(*p);
    w->prefs = player_prefs::PlayerPrefs::restore_from(w->dir.path() / "settings.json", *w->engine);
    w->wav = test_support::make_tone_wav(w->dir.path(), "short.wav", 0.6);
    w->garbage = w->dir.path() / "garbage.mp4";
    std::string noise(32 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    test_support::write_file(w->garbage, noise);
    return w;
  }();
  return *w;
}

// Runs passes 33 ms apart until `done` or the time-out; answers done().
template <class F>
bool passes_until(status::Publisher& pub, F&& done, std::chrono::milliseconds timeout = 6s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(status::kPassSleep);
    pub.run_pass();
    if (done()) return true;
  }
  return done();
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& w = world();
    std::lock_guard lock(w.player->lock);
    w.player->stop();
    w.prefs->set_loop(false);
  }
  void TearDown() override {
    auto& w = world();
    std::lock_guard lock(w.player->lock);
    w.player->stop();
  }
  status::Publisher make(status::QueueLink queue = {}) {
    auto& w = world();
    return status::Publisher(status::PublisherParts{sink, w.hub, feed, *w.player, w.prefs.get(), &fullscreen, queue});
  }
  void load(const std::filesystem::path& file) {
    auto& w = world();
    std::lock_guard lock(w.player->lock);
    ASSERT_TRUE(w.player->load_file(file.string(), true).has_value());
  }
  RecordingSink sink;
  status::LiveFeed feed;
  app::FullscreenFlag fullscreen;
};

TEST_F(PublisherTest, WhilePlayingLevelsEveryPassStatusEveryThird) {
  test_support::TempDir dir;
  load(test_support::make_tone_wav(dir.path(), "long.wav", 4.0));
  auto pub = make();
  ASSERT_TRUE(passes_until(pub, [&] {
    auto s = sink.last("player:status");
    return s && (*s)["isPlaying"] == true;
  }));
  // From the pass after a status pass: nine passes hold three status passes.
  while (pub.tick() % 3 != 1) pub.run_pass();
  const auto levels = sink.count("levelmeter:levels");
  const auto statuses = sink.count("player:status");
  const auto deliveries = sink.deliveries;
  for (int i = 0; i < 9; ++i) pub.run_pass();
  EXPECT_EQ(sink.count("levelmeter:levels") - levels, 9u);
  EXPECT_EQ(sink.count("player:status") - statuses, 3u);
  // A status pass hands its levels and the status over in one delivery, levels first.
  EXPECT_EQ(sink.deliveries - deliveries, 9u);
  EXPECT_EQ(sink.events.back().first, "player:status");
  EXPECT_EQ(sink.events[sink.events.size() - 2].first, "levelmeter:levels");
  EXPECT_EQ(sink.last("player:status").value()["isPlaying"], true);
}

// Runs passes until `quiet` of them in a row sent nothing (or the time-out); answers
// whether they did.
bool settle(status::Publisher& pub, RecordingSink& sink, int quiet, std::chrono::milliseconds timeout = 4s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int calm = 0;
  while (calm < quiet && std::chrono::steady_clock::now() < end) {
    const auto before = sink.size();
    std::this_thread::sleep_for(status::kPassSleep);
    pub.run_pass();
    calm = sink.size() == before ? calm + 1 : 0;
  }
  return calm >= quiet;
}

TEST_F(PublisherTest, QuietWhileNothingPlaysUntilSomethingChangesOrACommandIsAnswered) {
  auto pub = make();
  // A new output stream feeds the meters their first silence once the server plays it, which
  // changes the meter values once; on a loaded machine that comes late.
  ASSERT_TRUE(world().engine->wait_started(5s));
  ASSERT_TRUE(settle(pub, sink, 15));
  // Stopped with nothing loaded: the first status and meter values (and the meters' change
  // to fed silence), then nothing.
  const auto statuses = sink.count("player:status");
  const auto levels = sink.count("levelmeter:levels");
  EXPECT_EQ(statuses, 1u);
  EXPECT_GE(levels, 1u);
  EXPECT_EQ(sink.last("player:status").value()["isStopped"], true);
  for (int i = 0; i < 30; ++i) pub.run_pass();
  EXPECT_EQ(sink.count("player:status"), statuses);
  EXPECT_EQ(sink.count("levelmeter:levels"), levels);

  // A command answered: the next values go out unchanged, once.
  ++commands::ANSWERED;
  for (int i = 0; i < 30; ++i) pub.run_pass();
  EXPECT_EQ(sink.count("player:status"), statuses + 1);
  EXPECT_EQ(sink.count("levelmeter:levels"), levels + 1);

  // A change goes out at the next status pass, once.
  const std::uint32_t volume = world().engine->volume;
  world().engine->volume = volume == 40 ? 41 : 40;
  for (int i = 0; i < 30; ++i) pub.run_pass();
  world().engine->volume = volume;
  ASSERT_EQ(sink.count("player:status"), statuses + 2);
  EXPECT_NE(sink.last("player:status").value()["volume"], volume);
  EXPECT_EQ(sink.count("levelmeter:levels"), levels + 1);
}

TEST_F(PublisherTest, QuietWhilePausedOnceTheMetersHaveSettled) {
  test_support::TempDir dir;
  load(test_support::make_tone_wav(dir.path(), "long.wav", 4.0));
  auto pub = make();
  ASSERT_TRUE(passes_until(pub, [&] { return feed.take_meters(status::Reader::osc).peak_l > 0.1f; }));
  {
    std::lock_guard lock(world().player->lock);
    world().player->pause_media();
  }
  ASSERT_TRUE(passes_until(pub, [&] {
    auto s = sink.last("player:status");
    return s && (*s)["isPaused"] == true;
  }));
  // The meters fall to silence and then hold still; from then on nothing is sent, while the
  // remote services' copy keeps being written.
  ASSERT_TRUE(settle(pub, sink, 15));
  const auto sent = sink.size();
  for (int i = 0; i < 30; ++i) pub.run_pass();
  EXPECT_EQ(sink.size(), sent);
  EXPECT_TRUE(feed.status().paused);
}

TEST_F(PublisherTest, AnUnplayableFileIsReportedExactlyOnce) {
  load(world().garbage);
  auto pub = make();
  passes_until(pub, [&] { return sink.count("player:failed") > 0; });
  for (int i = 0; i < 12; ++i) pub.run_pass();
  ASSERT_EQ(sink.count("player:failed"), 1u);
  auto failed = sink.payloads("player:failed").front();
  EXPECT_EQ(failed["filePath"], world().garbage.string());
  EXPECT_EQ(failed["isLive"], false);
}

TEST_F(PublisherTest, AnEndWithoutLoopLeavesThePlayerEnded) {
  int handed = 0;
  status::QueueLink queue;
  queue.on_finished = [&](bool failed) {
    EXPECT_FALSE(failed);
    ++handed;
    return false;  // no playlist
  };
  load(world().wav);
  auto pub = make(queue);
  ASSERT_TRUE(passes_until(pub, [&] { return handed > 0; }));
  for (int i = 0; i < 12; ++i) pub.run_pass();
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(sink.count("player:failed"), 0u);
  std::lock_guard lock(world().player->lock);
  EXPECT_EQ(libvlc_media_player_get_state(world().player->media_player()), vlc::kStateEnded);
}

TEST_F(PublisherTest, LoopRestartsTheFileInPlace) {
  world().prefs->set_loop(true);
  int handed = 0;
  status::QueueLink queue;
  queue.on_finished = [&](bool) { return ++handed, false; };
  load(world().wav);
  auto generation = world().player->generation();
  auto pub = make(queue);
  ASSERT_TRUE(passes_until(pub, [&] { return handed >= 2; }, 8s));  // ended, restarted, ended again
  EXPECT_EQ(world().player->generation(), generation);
  EXPECT_EQ(sink.count("player:failed"), 0u);
  EXPECT_TRUE(sink.last("player:status").value()["isLooping"].get<bool>());
}

TEST_F(PublisherTest, APlaylistHandlesTheEndItself) {
  status::QueueLink queue;
  queue.on_finished = [](bool) { return true; };
  queue.position = [] { return status::QueuePosition{1, 3}; };
  load(world().garbage);
  auto pub = make(queue);
  for (int i = 0; i < 60; ++i) pub.run_pass();
  EXPECT_EQ(sink.count("player:failed"), 0u);
  auto last = sink.last("player:status").value();
  EXPECT_EQ(last["queueIndex"], 1);
  EXPECT_EQ(last["queueLen"], 3);
}

TEST_F(PublisherTest, LiveFeedFollowsThePlayer) {
  load(world().wav);
  auto pub = make();
  ASSERT_TRUE(passes_until(pub, [&] {
    auto s = feed.status();
    return s.playing && s.duration_ms > 0;
  }));
  float peak_l = 0.0f;
  ASSERT_TRUE(passes_until(pub, [&] {
    peak_l = std::max(peak_l, feed.take_meters(status::Reader::osc).peak_l);
    return peak_l > 0.1f;
  }));
  EXPECT_NEAR(peak_l, 0.1414f, 0.01f);  // -20 dBFS RMS: peak 0.1414
}

// The Control API's push gets the status pass's view with the peaks since the previous push,
// taken from a hold of its own: the OSC reader's peaks stay until the OSC reader takes them.
TEST_F(PublisherTest, ThePushGetsTheStatusAndItsOwnPeaks) {
  load(world().wav);
  std::vector<status::PlayerView> pushed;
  auto parts = status::PublisherParts{sink, world().hub, feed, *world().player, world().prefs.get(), &fullscreen, {}};
  parts.push_view = [&](const status::PlayerView& v) { pushed.push_back(v); };
  status::Publisher pub(std::move(parts));
  fullscreen.value.store(true);
  ASSERT_TRUE(passes_until(pub, [&] { return !pushed.empty() && pushed.back().meters.peak_l > 0.1f; }));
  const auto& v = pushed.back();
  EXPECT_EQ(v.file, world().wav.string());
  EXPECT_TRUE(v.playing && v.fullscreen);
  EXPECT_GT(v.duration_ms, 0);
  EXPECT_EQ(v.volume, world().engine->volume.load());
  EXPECT_NEAR(v.meters.peak_l, 0.1414f, 0.01f);
  // Every third pass pushes once.
  while (pub.tick() % 3 != 1) pub.run_pass();
  const auto before = pushed.size();
  for (int i = 0; i < 9; ++i) pub.run_pass();
  EXPECT_EQ(pushed.size() - before, 3u);
  // The pushes took none of the OSC reader's peaks.
  EXPECT_NEAR(feed.take_meters(status::Reader::osc).peak_l, 0.1414f, 0.01f);
  EXPECT_EQ(feed.take_meters(status::Reader::osc).peak_l, 0.0f);
  fullscreen.value.store(false);
}

}  // namespace

// The real player and the real queue: a three-entry playlist whose middle entry is missing
// plays the first and the last entry and marks the middle one unavailable.
TEST_F(PublisherTest, APlaylistPlaysThroughAndSkipsAMissingEntry) {
  auto& w = world();
  test_support::TempDir dir;
  test_support::make_tone_wav(dir.path(), "a.wav", 0.4);
  test_support::make_tone_wav(dir.path(), "c.wav", 0.4);
  const auto list = dir.path() / "list.m3u";
  test_support::write_file(list, "#EXTM3U\na.wav\nmissing.wav\nc.wav\n");

  app::AppQueueHost host(*w.prefs);
  RecordingSink queue_events;
  host.attach(queue_events);
  queue::PlayQueue queue(w.player->lock, *w.player, host);
  ASSERT_TRUE(queue.open(list.string(), true).has_value());
  auto pub = make(status::queue_link(&queue));

  std::vector<std::string> played;
  auto ended_last = [&] {
    bool ended = false;
    {
      std::lock_guard lock(w.player->lock);
      const auto path = w.player->get_status().file_path;
      if (!path.empty() && (played.empty() || played.back() != path)) played.push_back(path);
      ended = libvlc_media_player_get_state(w.player->media_player()) == vlc::kStateEnded;
    }
    // The queue takes the player lock inside its own: its position with the player lock released.
    return ended && queue.position().index == 2u;
  };
  ASSERT_TRUE(passes_until(pub, ended_last, 15s));
  ASSERT_EQ(played.size(), 2u);
  EXPECT_TRUE(played[0].ends_with("a.wav")) << played[0];
  EXPECT_TRUE(played[1].ends_with("c.wav")) << played[1];
  auto view = queue.view();
  ASSERT_EQ(view.items.size(), 3u);
  EXPECT_FALSE(view.items[0].unavailable);
  EXPECT_TRUE(view.items[1].unavailable);
  EXPECT_FALSE(view.items[2].unavailable);
  EXPECT_GE(queue_events.count("levelmeter:reset"), 1u);
  EXPECT_GE(queue_events.count("player:queue"), 1u);
  EXPECT_EQ(sink.count("player:failed"), 0u);
}
