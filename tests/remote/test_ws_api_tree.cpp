// The Control API's path tree, its writers and the change detection behind updates.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "player/live_feed.hpp"
#include "remote/fake_control.hpp"
#include "remote/ws_api/tree.hpp"
#include "remote/ws_api/updates.hpp"

using nlohmann::json;
using ws_api::Snapshot;

namespace {

std::string dump(const json& j) { return j.dump(); }

Snapshot playing_snapshot() {
  Snapshot s;
  s.peak_l_db = -20.04;
  s.peak_r_db = -6.0;
  s.lufs = -23.06;
  s.lufs_integrated = -22.95;
  s.file = "/music/b.mp3";
  s.position_ms = 1500;
  s.duration_ms = 60000;
  s.volume = 80;
  s.playing = true;
  s.loop = true;
  return s;
}

// Members are built in the order declared, and inner is constructed with control, so control has
// to stay first. Swapping the two would hand inner an object that does not exist yet.
struct InnerFixture {
  test_support::FakeControl control;
  ws_api::Inner inner;
  // The token decides whether the API reports itself writable: with the default one
  // /general/_writable reads true, with an empty one false.
  explicit InnerFixture(const Snapshot& s = playing_snapshot(), std::string token = "secret")
      : inner(control, std::move(token), s, ws_api::snapshot_to_wire(s)) {}
};

}  // namespace

// Comparing dumped text rather than json values also checks key order and number form. Keys come
// out sorted, with the underscore before lower-case letters, and a level such as -20.0 has to keep
// its decimal.
TEST(WsTree, BuildsBothNodesByteForByte) {
  auto tree = ws_api::snapshot_to_wire(playing_snapshot());
  // The fader level is worked out from the volume: 80 percent is a factor of 0.8, and 20 *
  // log10(0.8) = -1.94, shown as -1.9. The label is the last part of the file path.
  EXPECT_EQ(dump(tree["fader"]),
            R"({"_item":{"artist":"","duration":60000,"elapsed":1500,"label":"b.mp3"},"_volume":0.8,"fader":-1.9,)"
            R"("id":1,"label":"Player","meter":{"_input":[-20.0,-6.0]},"on":true})");
  // The remaining time is derived, 60000 - 1500 = 58500.
  EXPECT_EQ(dump(tree["player"]),
            R"({"_duration":60000,"_lufs":-23.1,"_lufsintegrated":-23.0,"_remaining":58500,"_state":"playing",)"
            R"("file":"/music/b.mp3","frame":false,"fullscreen":false,"loop":true,"meterreset":false,"mute":false,)"
            R"("paused":false,"time":1500})");
}

// A snapshot without a file gives a null _item instead of an object with an empty label. Values
// without a finite level, such as a missing peak, minus infinity or the fader at volume 0, all
// show as the floor of -160.0.
TEST(WsTree, EmptyAndOddSnapshots) {
  Snapshot s;
  s.paused = true;
  s.position_ms = -40;
  s.duration_ms = 30;
  s.peak_l_db = -std::numeric_limits<double>::infinity();
  auto tree = ws_api::snapshot_to_wire(s);
  EXPECT_TRUE(tree["fader"]["_item"].is_null());
  // Compared as text because json treats 0 and 0.0 as equal, while a client sees the difference.
  EXPECT_EQ(dump(tree["fader"]["_volume"]), "0.0");
  EXPECT_EQ(dump(tree["fader"]["fader"]), "-160.0");
  EXPECT_EQ(dump(tree["fader"]["meter"]), R"({"_input":[-160.0,-160.0]})");
  EXPECT_EQ(tree["player"]["_state"], "paused");
  // The shown time is raised to 0, but the remaining time is still computed with the negative
  // position: 30 - (-40) = 70.
  EXPECT_EQ(tree["player"]["time"], 0);
  EXPECT_EQ(tree["player"]["_remaining"], 70);  // from the raw values
  // A position beyond the end would give 30 - 90 = -60, which is raised to 0.
  s.position_ms = 90;
  EXPECT_EQ(ws_api::snapshot_to_wire(s)["player"]["_remaining"], 0);
  s.paused = false;
  EXPECT_EQ(ws_api::snapshot_to_wire(s)["player"]["_state"], "stopped");
  // Extreme values from a confused player neither overflow nor throw.
  s.position_ms = std::numeric_limits<std::int64_t>::min();
  // The true difference, maximum minus minimum, does not fit into 64 signed bits. The subtraction
  // therefore has to saturate at the maximum, since signed overflow is undefined behaviour.
  s.duration_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ws_api::snapshot_to_wire(s)["player"]["_remaining"], std::numeric_limits<std::int64_t>::max());
}

TEST(WsTree, LevelsLabelsAndRounding) {
  struct Case {
    std::uint32_t volume;
    double db;
  };
  // Each level is 20 * log10(volume / 100), rounded to one decimal: 50 gives -6.02 and so -6.0, 25
  // gives -12.04 and so -12.0. Volume 0 has no finite logarithm and takes the floor of -160.0.
  for (auto c : {Case{100, 0.0}, Case{80, -1.9}, Case{50, -6.0}, Case{25, -12.0}, Case{1, -40.0}, Case{0, -160.0}})
    EXPECT_EQ(ws_api::fader_db(c.volume), c.db) << c.volume;
  struct Level {
    double db;
    std::uint32_t percent;
  };
  // This is the way back, 100 * 10^(dB / 20), rounded to a whole percent: -6 gives 50.1 and so 50,
  // -12.5 gives 23.7 and so 24, -60 gives 0.1 and so 0. Levels above 0 dB are capped at 100, even
  // where the power itself would overflow.
  for (auto c : {Level{-6, 50}, Level{0, 100}, Level{6, 100}, Level{-12.5, 24}, Level{-40, 1}, Level{-60, 0},
                 Level{-100, 0}, Level{-1e300, 0}, Level{3.5, 100}, Level{1e300, 100}})
    EXPECT_EQ(ws_api::fader_percent(c.db), c.percent) << c.db;
  // Both kinds of slash end a folder name, whatever system the test runs on. A path that ends in a
  // slash has an empty label.
  EXPECT_EQ(ws_api::item_label("C:\\media\\a.wav"), "a.wav");
  EXPECT_EQ(ws_api::item_label("/music/b.mp3"), "b.mp3");
  EXPECT_EQ(ws_api::item_label("/music/"), "");
  EXPECT_EQ(ws_api::item_label("plain"), "plain");
  EXPECT_EQ(ws_api::meter_value(-200.0), -160.0);
  EXPECT_EQ(ws_api::meter_value(3.45), 3.5);  // no upper clamp, halves away from zero
  EXPECT_EQ(ws_api::meter_value(std::nullopt), -160.0);
  EXPECT_EQ(ws_api::round_half_away(-0.5), -1.0);
  // This is the largest double below 0.5. Rounding by adding 0.5 and cutting off would give 1,
  // because the sum is itself rounded up to 1.0.
  EXPECT_EQ(ws_api::round_half_away(0.49999999999999994), 0.0);
  // Converting a double outside the integer range is undefined in C++, so the limits are applied
  // before the cast. NaN has no nearest integer and becomes 0.
  EXPECT_EQ(ws_api::clamp_to_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ws_api::clamp_to_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ws_api::clamp_to_i64(std::nan("")), 0);
}

// Paths are matched by whole parts and by case, so /generalx and /Player find nothing. The levels
// above the fader collection cannot be read, and the meter is read as a whole, not by its inner
// _input.
TEST(WsTree, ReadsOnlyTheDocumentedPaths) {
  InnerFixture f;
  struct Case {
    const char* path;
    const char* value;  // nullptr: not readable
  };
  const Case cases[] = {
      {"/player/time", "1500"},
      {"/player/_state", R"("playing")"},
      {"/audio/mixers/0/faders/1/meter", R"({"_input":[-20.0,-6.0]})"},
      {"/audio/mixers/0/faders/1/label", R"("Player")"},
      {"/general/_api_version", R"("1.0.0")"},
      {"/general/_firmware_version", R"("35.1009")"},
      {"/general/_maxwebsockets", "10"},
      {"/general/_writable", "true"},
      {"/general/_activewebsockets", "0"},
      {"/general/_uptime", "0"},
      {"/general/_nothing", nullptr},
      {"/general/_uptime/x", nullptr},
      {"/generalx", nullptr},
      {"/audio", nullptr},
      {"/audio/mixers/0", nullptr},
      {"/audio/mixers/0/faders/1/meter/_input", nullptr},
      {"/audio/mixers/0/faders/2", nullptr},
      {"/Player", nullptr},
      {"player", nullptr},
      {"/player/", nullptr},  // the caller cuts trailing slashes first
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ws_api::read(f.inner, c.path);
    if (!c.value) {
      EXPECT_FALSE(v) << c.path;
    } else {
      ASSERT_TRUE(v) << c.path;
      EXPECT_EQ(dump(*v), c.value) << c.path;
    }
  }
  // The collection is an object keyed by fader number, not an array, and its entry equals what the
  // single path returns.
  auto faders = ws_api::read(f.inner, "/audio/mixers/0/faders");
  ASSERT_TRUE(faders);
  EXPECT_EQ(faders->size(), 1u);
  EXPECT_EQ((*faders)["1"], *ws_api::read(f.inner, "/audio/mixers/0/faders/1"));
  EXPECT_EQ(ws_api::read(f.inner, "/general")->size(), 8u);
  EXPECT_EQ(ws_api::read(f.inner, "/player")->size(), 13u);

  InnerFixture empty(Snapshot{}, "");
  // An empty result means the path is not readable, while a null inside a result is a real answer:
  // no file is loaded. The two must stay apart.
  auto item = ws_api::read(empty.inner, "/audio/mixers/0/faders/1/_item");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->is_null());
  EXPECT_EQ(ws_api::read(empty.inner, "/general/_writable"), json(false));
}

// A write is accepted only with the right JSON type: 1 is not taken for true, nor "10" for a
// number. Paths that can be read but not set, such as label or the underscore names, give no
// operation at all.
TEST(WsTree, ParsesWritesStrictly) {
  const std::string fader = "/audio/mixers/0/faders/1";
  struct Case {
    std::string path;
    json payload;
    std::optional<ws_api::WriteOp> expected;
  };
  using namespace ws_api::write;
  auto file = [](std::string p, bool a) { return ws_api::WriteOp(File{std::move(p), a}); };
  // Times are rounded with halves away from zero, 1234.5 to 1235 and -0.5 to -1, and numbers too
  // large for 64 signed bits stop at the maximum. A file may be a bare string or an object with a
  // path; autoplay defaults to true and unknown keys are ignored, but an autoplay of the wrong
  // type refuses the whole write.
  const std::vector<Case> cases = {
      {fader + "/on", true, On{true}},
      {fader + "/on", 1, std::nullopt},
      {fader + "/fader", -6, Fader{-6.0}},
      {fader + "/fader", -12.5, Fader{-12.5}},
      {fader + "/fader", true, std::nullopt},
      {fader + "/label", "x", std::nullopt},
      {fader + "/_volume", 0.5, std::nullopt},
      {"/player/time", 1234.5, Time{1235}},
      {"/player/time", -0.5, Time{-1}},
      {"/player/time", 18446744073709551615u, Time{std::numeric_limits<std::int64_t>::max()}},
      {"/player/time", 1e300, Time{std::numeric_limits<std::int64_t>::max()}},
      {"/player/time", "10", std::nullopt},
      {"/player/file", "/a.wav", file("/a.wav", true)},
      {"/player/file", {{"path", "/a.wav"}}, file("/a.wav", true)},
      {"/player/file", {{"path", "/a.wav"}, {"autoplay", false}, {"x", 1}}, file("/a.wav", false)},
      {"/player/file", {{"path", "/a.wav"}, {"autoplay", "no"}}, std::nullopt},
      {"/player/file", {{"autoplay", true}}, std::nullopt},
      {"/player/file", 5, std::nullopt},
      {"/player/loop", false, Loop{false}},
      {"/player/mute", true, Mute{true}},
      {"/player/paused", true, Paused{true}},
      {"/player/fullscreen", true, Fullscreen{true}},
      {"/player/frame", false, Frame{false}},
      {"/player/meterreset", true, MeterReset{true}},
      {"/player/loop", "true", std::nullopt},
      {"/player/_state", "playing", std::nullopt},
      {"/player", json::object(), std::nullopt},
      {"/general/_uptime", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto op = ws_api::parse_write(c.path, c.payload);
    ASSERT_EQ(op.has_value(), c.expected.has_value()) << c.path << " " << c.payload;
    if (!op) continue;
    // Equal indexes mean the same kind of operation. The values inside are then compared for Time,
    // which is rounded and limited, and File, which has a default.
    ASSERT_EQ(op->index(), c.expected->index()) << c.path;
    if (auto* t = std::get_if<Time>(&*op)) {
      EXPECT_EQ(t->ms, std::get<Time>(*c.expected).ms) << c.payload;
    }
    if (auto* fi = std::get_if<File>(&*op)) {
      EXPECT_EQ(fi->path, std::get<File>(*c.expected).path);
      EXPECT_EQ(fi->autoplay, std::get<File>(*c.expected).autoplay);
    }
  }
}

// The playing and paused flags decide whether a call is needed, so a write that asks for the
// present state reaches the player as nothing. Frame and MeterReset act as triggers: true performs
// the action and false does nothing, whereas Loop, Mute and Fullscreen pass their value on.
TEST(WsTree, AppliesWritesThroughThePlayerControl) {
  using namespace ws_api::write;
  struct Case {
    ws_api::WriteOp op;
    bool playing, paused;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {On{true}, false, false, {"play"}},
      {On{true}, false, true, {"play"}},  // resumes a paused player
      {On{true}, true, false, {}},
      {On{false}, true, false, {"stop"}},
      {On{false}, false, true, {"stop"}},
      {On{false}, false, false, {}},
      {Fader{-6}, false, false, {"set_volume 50"}},
      {Fader{-100}, false, false, {"set_volume 0"}},
      {Paused{true}, true, false, {"pause"}},
      {Paused{true}, false, false, {}},
      {Paused{false}, false, true, {"play"}},
      {Paused{false}, true, false, {}},
      {Time{1235}, true, false, {"seek_ms 1235"}},
      {Loop{true}, false, false, {"set_loop true"}},
      {Mute{false}, false, false, {"set_mute false"}},
      {Fullscreen{true}, false, false, {"set_fullscreen true"}},
      {Frame{true}, false, true, {"step_frame"}},
      {Frame{false}, false, true, {}},
      {MeterReset{true}, false, false, {"reset_meters"}},
      {MeterReset{false}, false, false, {}},
  };
  for (const auto& c : cases) {
    // A new control for each case keeps the recorded calls to those of this one write.
    test_support::FakeControl control;
    EXPECT_TRUE(ws_api::apply_write(control, c.playing, c.paused, c.op)) << c.op.index();
    EXPECT_EQ(control.calls(), c.calls) << c.op.index();
  }
  test_support::FakeControl control;
  // A relative path is refused with an error that the caller can report, and the message repeats
  // the path as it was given.
  auto refused = ws_api::apply_write(control, false, false, File{"relative/a.wav", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not an absolute path: relative/a.wav");
}

// The fader node gives 7 leaves, indexes 0 to 6, and the player node the other 13. _item and meter
// count as one leaf each although they hold further values, so a change inside them sends the
// whole object.
TEST(WsUpdates, FlattensIntoTwentyLeavesInOrder) {
  auto leaves = ws_api::flatten(ws_api::snapshot_to_wire(playing_snapshot()));
  ASSERT_EQ(leaves.size(), 20u);
  EXPECT_EQ(leaves.front().first, "/audio/mixers/0/faders/1/_item");
  EXPECT_EQ(leaves[6].first, "/audio/mixers/0/faders/1/on");
  EXPECT_EQ(leaves[7].first, "/player/_duration");
  EXPECT_EQ(leaves.back().first, "/player/time");
  // A node that is missing or is not an object yields no leaves instead of an exception.
  EXPECT_TRUE(ws_api::flatten(json{{"player", 5}}).empty());
  EXPECT_TRUE(ws_api::flatten(json::array()).empty());
}

// The == of nlohmann::json takes 1 and 1.0 as equal, which would hide a change that clients see in
// the text. It also converts unsigned to signed before comparing, so -1 would equal
// 18446744073709551615. Signed and unsigned integers of the same value still count as the same,
// and the rule holds inside arrays and objects.
TEST(WsUpdates, IntegerAndFloatAreDifferentValues) {
  struct Case {
    json a, b;
    bool same;
  };
  const Case cases[] = {
      {1, 1.0, false},
      {1, 1u, true},
      {-1, 18446744073709551615u, false},
      {json::array({1, 2}), json::array({1, 2.0}), false},
      {{{"a", 0.5}}, {{"a", 0.5}}, true},
      {{{"a", 1}}, {{"b", 1}}, false},
      {nullptr, json::object(), false},
      {"x", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_api::same_value(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(WsUpdates, ChangesCoveredBySubscriptionsNestByPath) {
  Snapshot before = playing_snapshot();
  Snapshot after = before;
  after.position_ms = 1600;
  after.volume = 50;
  auto base = ws_api::leaf_map(ws_api::flatten(ws_api::snapshot_to_wire(before)));
  EXPECT_TRUE(ws_api::changed_leaves(ws_api::flatten(ws_api::snapshot_to_wire(before)), base).empty());
  auto changed = ws_api::changed_leaves(ws_api::flatten(ws_api::snapshot_to_wire(after)), base);
  std::vector<std::string> paths;
  for (const auto& l : changed) paths.push_back(l.first);
  // Two changed fields touch five leaves: the position is also in _item as elapsed and in
  // _remaining, and the volume drives both _volume and fader.
  EXPECT_EQ(paths, (std::vector<std::string>{"/audio/mixers/0/faders/1/_item", "/audio/mixers/0/faders/1/_volume",
                                             "/audio/mixers/0/faders/1/fader", "/player/_remaining", "/player/time"}));

  struct Case {
    std::vector<std::string> subscriptions;
    const char* message;  // nullptr: nothing for this client
  };
  // A subscription covers its own path and everything below it, but only at a slash: /player/tim
  // does not match /player/time. Overlapping subscriptions still send a leaf once, and all leaves
  // for a client are merged into one nested message.
  const Case cases[] = {
      {{}, nullptr},
      {{"/general"}, nullptr},
      {{"/player/tim"}, nullptr},
      {{"/player", "/player/time"}, R"({"method":"update","payload":{"player":{"_remaining":58400,"time":1600}}})"},
      {{"/audio/mixers/0/faders/1/fader"},
       R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":-6.0}}}}}}})"},
      {{"/audio/mixers/0/faders/1/_volume", "/player/time"},
       R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"_volume":0.5}}}}},"player":{"time":1600}}})"},
  };
  for (const auto& c : cases) {
    auto leaves = ws_api::covered(changed, c.subscriptions);
    if (!c.message) {
      EXPECT_TRUE(leaves.empty());
      continue;
    }
    EXPECT_EQ(ws_api::update_message(leaves), c.message);
  }
  // The fader subscriptions cover every fader leaf.
  EXPECT_EQ(ws_api::covered(changed, {"/audio/mixers/0/faders"}).size(), 3u);
  EXPECT_EQ(ws_api::covered(changed, {"/audio/mixers/0/faders/1"}).size(), 3u);
}

TEST(WsUpdates, MeterChangesFollowTheRoundedValue) {
  // The update a client subscribed to the meter gets, or "" when nothing changed.
  auto meter_update = [](double first, double second) {
    Snapshot a, b;
    a.peak_l_db = first;
    b.peak_l_db = second;
    auto base = ws_api::leaf_map(ws_api::flatten(ws_api::snapshot_to_wire(a)));
    auto changed = ws_api::changed_leaves(ws_api::flatten(ws_api::snapshot_to_wire(b)), base);
    auto leaves = ws_api::covered(changed, {"/audio/mixers/0/faders/1/meter"});
    return leaves.empty() ? std::string() : ws_api::update_message(leaves);
  };
  // Both peaks round to -20.0, so no update goes out; below, -20.06 rounds to -20.1 and does
  // count. The right peak is unset in both snapshots and shows as -160.0.
  EXPECT_EQ(meter_update(-20.01, -20.04), "");
  EXPECT_EQ(meter_update(-20.04, -20.06),
            R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"meter":{"_input":[-20.1,-160.0]}}}}}}}})");
}

TEST(WsSnapshot, MapsLiveFeedsView) {
  status::PlayerView view;
  view.file = "/music/a.wav";
  view.position_ms = 1200;
  view.duration_ms = 5000;
  view.volume = 70;
  view.playing = true;
  view.muted = true;
  view.loop = true;
  view.meters.peak_l = 0.5f;
  struct Case {
    double lufs;
    std::optional<double> expected;
  };
  // A loudness of -70 or less, or an infinite one, counts as no reading and leaves the field
  // empty. The bound itself is excluded: -70.0 is dropped and -69.9 is kept.
  for (auto c : {Case{-70.0, std::nullopt}, Case{-69.9, -69.9}, Case{-120.0, std::nullopt},
                 Case{std::numeric_limits<double>::infinity(), std::nullopt}}) {
    view.meters.lufs = c.lufs;
    EXPECT_EQ(ws_api::to_snapshot(view).lufs, c.expected) << c.lufs;
  }
  view.meters.lufs_integrated = -23.5f;
  view.fullscreen = true;
  auto s = ws_api::to_snapshot(view);
  ASSERT_TRUE(s.peak_l_db);
  // The view holds linear peaks and the snapshot decibels: 20 * log10(0.5) = -6.0206.
  EXPECT_NEAR(*s.peak_l_db, -6.0206, 1e-4);
  EXPECT_FALSE(s.peak_r_db);  // a peak of 0 gives none
  EXPECT_EQ(s.lufs_integrated, -23.5);
  EXPECT_EQ(s.file, "/music/a.wav");
  EXPECT_EQ(s.position_ms, 1200);
  EXPECT_EQ(s.duration_ms, 5000);
  EXPECT_EQ(s.volume, 70u);
  EXPECT_TRUE(s.playing && s.muted && s.loop && s.fullscreen);
  EXPECT_FALSE(s.paused);
}
