// Output devices and routing through the real command table: the routing record, the device
// list, reopening only when the output changes, fall-back, "asio", serialised requests.

#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "audio/audio_routing.hpp"
#include "commands/registry.hpp"
#include "base/json_util.hpp"
#include "base/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/support.hpp"

namespace {

using audio_output::SampleFormat;
using commands::Reply;
using json = nlohmann::ordered_json;  // replies keep the key order they were built with
using test_support::FakeAudioHost;

// Builds the object form of the routing record. Pair and rate default to 0, so a test names just
// what it cares about; a device asked for with rate 0 still opens at its own rate, as "Studio B"
// does at 44100.
json config(std::string host, std::string device, std::uint32_t pair = 0, std::uint32_t rate = 0) {
  return {{"host", host}, {"deviceId", device}, {"channelPair", pair}, {"sampleRate", rate}};
}

// The fixture joins the application's command table to an engine that sits on a fake host, whose
// counters and failure switches the tests read and set. Each test begins with a stream open on
// "Studio A" at 48000 Hz, channel pair 0 and a build count of 0.
class RoutingTest : public ::testing::Test {
 protected:
  // The registry gets the process's worker pool to run jobs on, so requests really cross threads
  // here, and their answers come back through the manual loop.
  RoutingTest()
      : registry(app::command_table(), app, loop,
                 [](std::function<void()> job) { runtime::worker_pool().post(std::move(job)); }) {
    host.list = {
        {"sink-a", "Studio A", {2, 48000, SampleFormat::f32}},
        {"sink-b", "Studio B", {8, 44100, SampleFormat::i16}},
        {"sink-src", "Capture", {2, 48000, SampleFormat::f32}, false},
    };
    host.default_id = "sink-a";
    app.loop = &loop;
    app.meter_hub = &hub;
    app.engine = &engine;
    // The host's list and default id must be filled in before this, because "default" is looked up
    // in them. Opening and committing are separate steps: the opened stream is moved into the
    // engine by commit.
    auto opened = engine.open_stream("wasapi", "default");
    engine.commit(std::move(*opened));
    // Opening the first stream counts as a build too. Clearing the counter lets a test state its
    // expectations as plain numbers, such as 0 for "did not reopen".
    host.builds = 0;
  }

  // Makes an asynchronous command look synchronous: the answer arrives through the loop, so the
  // loop is turned here until the responder has filled `reply`. If the loop gives up first, the
  // test sees an ordinary failed reply with the text "no answer" instead of a crash on an empty
  // optional.
  Reply call(std::string name, json args = json::object()) {
    std::optional<Reply> reply;
    registry.dispatch({std::move(name), std::move(args), nullptr, [&](Reply r) { reply = std::move(r); }});
    loop.run_until([&] { return reply.has_value(); });
    return reply.value_or(commands::fail("no answer"));
  }

  // The declaration order matters. The engine is built from the hub and the host, and the registry
  // from the app and the loop, so those must exist first; destruction runs backwards, which takes
  // the registry away before the things it refers to.
  FakeAudioHost host;
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine{hub, &host};
  test_support::ManualLoop loop;
  app::App app;
  commands::Registry registry;
};

TEST(TargetConfigReader, ObjectOrFourElementArray) {
  const audio_output::AudioTargetConfig expected{"wasapi", "Studio A", 1, 44100};
  struct Case {
    json input;
    // Empty means that the input must be accepted and read as `expected`; otherwise this is the
    // exact error text.
    std::optional<std::string> error;
  };
  // The object and the four-element array must give the same record, and an unknown member is
  // ignored. The errors separate a wrong type from a whole number outside the range: 4294967296 is
  // one more than a u32 can hold and is an invalid value, while 0.5 is an invalid type. An array
  // must have exactly four elements, so both 3 and 5 are refused.
  const std::vector<Case> cases = {
      {config("wasapi", "Studio A", 1, 44100), std::nullopt},
      {json::array({"wasapi", "Studio A", 1, 44100}), std::nullopt},
      {[] { auto j = config("wasapi", "Studio A", 1, 44100); j["extra"] = true; return j; }(), std::nullopt},
      {json{{"host", "wasapi"}, {"deviceId", "Studio A"}, {"channelPair", 1}}, "missing field `sampleRate`"},
      {json{{"host", 3}, {"deviceId", "x"}, {"channelPair", 1}, {"sampleRate", 0}}, "invalid type: integer `3`, expected a string"},
      {json{{"host", "wasapi"}, {"deviceId", "x"}, {"channelPair", -1}, {"sampleRate", 0}},
       "invalid value: integer `-1`, expected u32"},
      {json{{"host", "wasapi"}, {"deviceId", "x"}, {"channelPair", 0}, {"sampleRate", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {json{{"host", "wasapi"}, {"deviceId", "x"}, {"channelPair", 0.5}, {"sampleRate", 0}},
       "invalid type: floating point `0.5`, expected u32"},
      {json{{"host", "wasapi"}, {"deviceId", nullptr}, {"channelPair", 0}, {"sampleRate", 0}},
       "invalid type: null, expected a string"},
      {json::array({"wasapi", "Studio A", 1}), "invalid length 3, expected struct AudioTargetConfig with 4 elements"},
      {json::array({"wasapi", "Studio A", 1, 44100, 5}), "invalid length 5, expected struct AudioTargetConfig with 4 elements"},
      {"wasapi", "invalid type: string \"wasapi\", expected struct AudioTargetConfig"},
  };
  for (const auto& c : cases) {
    auto r = audio_output::read_target_config(c.input);
    if (!c.error) {
      ASSERT_TRUE(r) << c.input.dump() << ": " << r.error();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_EQ(r.error(), *c.error) << c.input.dump();
    }
  }
  // The dumped text is compared, not the parsed value, so the order of the keys is part of the
  // expectation.
  auto written = audio_output::to_json(expected);
  EXPECT_EQ(written.dump(), R"({"host":"wasapi","deviceId":"Studio A","channelPair":1,"sampleRate":44100})");
}

// The search works on the raw text because a parsed object no longer shows that a key came twice.
// The answer is a JSON pointer to the repeated key.
TEST(TargetConfigReader, RepeatedKeysAreFoundInTheText) {
  struct Case {
    std::string text;
    std::optional<std::string> pointer;
  };
  // In the third text the path is element 1, member "b", element 0, then the key "x/y", whose
  // slash a pointer writes as ~1. The fourth shows that the same key in two sibling objects is no
  // repetition.
  for (const auto& c : std::vector<Case>{
           {R"({"config":{"host":"a","deviceId":"","channelPair":0,"sampleRate":0,"host":"asio"}})", "/config/host"},
           {R"({"config":{"host":"a","deviceId":"","channelPair":0,"sampleRate":0}})", std::nullopt},
           {R"([{"a":1},{"a":2,"b":[{"x/y":1,"x/y":2}]}])", "/1/b/0/x~1y"},
           {R"({"a":{"k":1},"b":{"k":1}})", std::nullopt},
           {R"({"a":1,"a":)", std::nullopt},  // not JSON
       }) {
    EXPECT_EQ(json_util::find_repeated_key(c.text), c.pointer) << c.text;
  }
}

// The device decides whether the output is the same, not the rate: 96000 is asked for, yet nothing
// is rebuilt and the record read back still says 48000. The channel pair needs no new stream and
// is taken over at once.
TEST_F(RoutingTest, SameOutputDoesNotReopenButTakesThePair) {
  auto r = call("configure_audio", {{"config", config("wasapi", "Studio A", 3, 96000)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(host.builds.load(), 0);
  EXPECT_EQ(engine.channel_pair.load(), 3u);
  auto current = call("get_audio_config");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, json({{"host", "wasapi"}, {"deviceId", "Studio A"}, {"channelPair", 3}, {"sampleRate", 48000}}));
}

// Unlike a device given by name, "default" and the empty string reopen even when they lead to the
// device already playing, so each pass must add exactly one build.
TEST_F(RoutingTest, DefaultAndEmptyReopenTheDefaultEveryTime) {
  for (std::string device : {"default", "", "default"}) {
    const int before = host.builds.load();
    ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", device)}}));
    EXPECT_EQ(host.builds.load(), before + 1) << "'" << device << "'";
    EXPECT_EQ(engine.device(), "Studio A");
  }
  // Three reopenings leave one stream on the host, so each replaced stream has been closed.
  EXPECT_EQ(host.streams().size(), 1u);
}

TEST_F(RoutingTest, NamedDeviceOpensAndUnknownFallsBack) {
  // The capture has to exist before the request, since the fall-back shows itself in a log message
  // and not in the reply.
  test_support::ScopedCapture capture;
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio B")}}));
  EXPECT_EQ(engine.device(), "Studio B");
  EXPECT_EQ(engine.device_rate.load(), 44100u);
  // An unknown name is no error for the caller: the reply is the same null as on success, and the
  // default device is opened in its place.
  auto r = call("configure_audio", {{"config", config("wasapi", "Studio Z")}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(capture.sink().contains("Audio device 'Studio Z' not found, falling back to default device"));
  // The record names the device that plays, not the one that was asked for.
  EXPECT_EQ((*call("get_audio_config"))["deviceId"], "Studio A");
  // A device that offers no output is never chosen by name.
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Capture")}}));
  EXPECT_EQ(engine.device(), "Studio A");
}

// Here a refusal is not without effect: the running stream is gone afterwards, although the stored
// record still describes the previous output.
TEST_F(RoutingTest, AsioIsRefusedAndLeavesNoStream) {
  auto r = call("configure_audio", {{"config", config("asio", "Studio B", 0, 48000)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ASIO is only supported on Windows");
  EXPECT_FALSE(engine.has_stream());
  EXPECT_EQ(*call("get_audio_config"), json({{"host", "wasapi"}, {"deviceId", "Studio A"}, {"channelPair", 0}, {"sampleRate", 48000}}));
  // Without a stream, even the output in force reopens.
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio A")}}));
  EXPECT_TRUE(engine.has_stream());
}

// The arguments are decoded before the handler runs, so a record that lacks one field changes
// nothing, not even the pair 2 that it does contain.
TEST_F(RoutingTest, MissingSampleRateIsAnArgumentErrorAndChangesNothing) {
  auto r = call("configure_audio", {{"config", {{"host", "wasapi"}, {"deviceId", "Studio B"}, {"channelPair", 2}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `config` for command `configure_audio`: missing field `sampleRate`");
  EXPECT_EQ(engine.channel_pair.load(), 0u);
  EXPECT_EQ(engine.device(), "Studio A");
  EXPECT_EQ(host.builds.load(), 0);
}

TEST_F(RoutingTest, SetAudioDeviceKeepsHostPairAndRate) {
  // A value other than the initial 0, so that a command which reset the pair would be noticed.
  engine.channel_pair = 2;
  ASSERT_TRUE(call("set_audio_device", {{"deviceId", "Studio B"}}));
  EXPECT_EQ(engine.device(), "Studio B");
  EXPECT_EQ(engine.channel_pair.load(), 2u);
  const int before = host.builds.load();
  // The second request names the device now in force and therefore must not build again.
  ASSERT_TRUE(call("set_audio_device", {{"deviceId", "Studio B"}}));
  EXPECT_EQ(host.builds.load(), before);
}

TEST_F(RoutingTest, AfterDeviceLossTheChoiceIsKeptAndFollowed) {
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio B")}}));
  host.remove_device("sink-b");
  // The engine changes devices by itself, with no request to wait for, so the test polls: at most
  // 200 rounds of 10 ms, about two seconds, and then a last comparison gives the result.
  auto on = [&](const char* device) {
    for (int i = 0; i < 200 && engine.device() != device; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return engine.device() == device;
  };
  ASSERT_TRUE(on("Studio A"));
  EXPECT_EQ((*call("get_audio_config"))["deviceId"], "Studio A");
  // The stored choice, applied again (the interface at its next start): still the stand-in,
  // still following the choice.
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio B")}}));
  EXPECT_EQ(engine.device(), "Studio A");
  EXPECT_EQ(engine.chosen_device(), "Studio B");
  host.add_device({"sink-b", "Studio B", {8, 44100, SampleFormat::i16}});
  ASSERT_TRUE(on("Studio B"));
  EXPECT_TRUE(host.last_stream()->running());
  EXPECT_EQ(host.streams().size(), 1u);
  // A request for the device in force changes nothing, as before the loss.
  const int before = host.builds.load();
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio B")}}));
  EXPECT_EQ(host.builds.load(), before);
}

TEST_F(RoutingTest, AnotherChoiceDuringTheLossEndsTheWait) {
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio B")}}));
  host.remove_device("sink-b");
  for (int i = 0; i < 200 && engine.device() != "Studio A"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(call("configure_audio", {{"config", config("wasapi", "Studio A")}}));
  EXPECT_FALSE(engine.on_stand_in());
  host.add_device({"sink-b", "Studio B", {8, 44100, SampleFormat::i16}});
  // That nothing happens can be shown only by waiting: four check periods give the engine time to
  // notice the returned device and wrongly switch to it.
  std::this_thread::sleep_for(4 * audio_output::kDeviceCheck);
  EXPECT_EQ(engine.device(), "Studio A");
}

// The request fails as a whole but takes effect in part: pair 5 is stored, while the old stream
// stays in force because the new one could not be built.
TEST_F(RoutingTest, FailedSwitchKeepsTheOutputButStoresThePair) {
  host.build_error = "server busy";
  auto r = call("configure_audio", {{"config", config("wasapi", "Studio B", 5, 0)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to build audio output stream: server busy");
  EXPECT_EQ(engine.device(), "Studio A");
  EXPECT_EQ(engine.channel_pair.load(), 5u);
  EXPECT_TRUE(engine.has_stream());
}

TEST_F(RoutingTest, ConcurrentRequestsAreAppliedOneAtATime) {
  // A slow build makes overlapping requests meet inside the host, where the highest number of
  // simultaneous builds is recorded. With instant builds, missing serialisation could go unseen.
  host.build_delay = std::chrono::milliseconds(50);
  std::vector<std::optional<Reply>> replies(4);
  const char* devices[] = {"Studio B", "Studio A", "Studio B", "Studio A"};
  // All four are sent before the loop turns. The vector has its full size already, so the
  // references held by the responders stay valid, and each writes to its own slot.
  for (std::size_t i = 0; i < replies.size(); ++i)
    registry.dispatch({"configure_audio", {{"config", config("wasapi", devices[i])}}, nullptr,
                       [&replies, i](Reply r) { replies[i] = std::move(r); }});
  ASSERT_TRUE(loop.run_until([&] {
    return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r.has_value(); });
  }));
  for (auto& r : replies) EXPECT_TRUE(*r);
  EXPECT_EQ(host.max_concurrent_builds.load(), 1);
  EXPECT_EQ(host.streams().size(), 1u);
}

// The id given out is the device's name, not the host's own id such as "sink-a", and "Capture" is
// left out because it offers no output. No host, null, "all" and "wasapi" give the same list; the
// host name is compared with its case, so "WASAPI" matches nothing and gives an empty list, not an
// error.
TEST_F(RoutingTest, DeviceListByHost) {
  auto all = call("list_audio_devices");
  ASSERT_TRUE(all);
  const json expected = json::array(
      {json{{"id", "Studio A"}, {"name", "Studio A"}, {"host", "wasapi"}, {"default", true}, {"channelCount", 2},
            {"supportedSampleRates", {48000}}},
       json{{"id", "Studio B"}, {"name", "Studio B"}, {"host", "wasapi"}, {"default", false}, {"channelCount", 8},
            {"supportedSampleRates", {44100}}}});
  EXPECT_EQ(*all, expected);
  EXPECT_EQ(*call("list_audio_devices", {{"host", "wasapi"}}), expected);
  EXPECT_EQ(*call("list_audio_devices", {{"host", "all"}}), expected);
  EXPECT_EQ(*call("list_audio_devices", {{"host", nullptr}}), expected);
  EXPECT_EQ(*call("list_audio_devices", {{"host", "asio"}}), json::array());
  EXPECT_EQ(*call("list_audio_devices", {{"host", "WASAPI"}}), json::array());
}

TEST_F(RoutingTest, DeviceListEdgeCases) {
  host.list.push_back({"sink-a2", "Studio A", {6, 96000, SampleFormat::f32}, true, true});
  host.list.push_back({"sink-noname", std::nullopt, {2, 48000, SampleFormat::f32}});
  auto list = *call("list_audio_devices");
  // Six devices are known by now. The capture device and the one without a name are dropped, which
  // leaves three; a second device of the same name is kept.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["id"], "Studio A");
  EXPECT_EQ(list[2]["default"], true);  // same name as the default device
  EXPECT_EQ(list[2]["channelCount"], 2);  // unreadable configuration
  EXPECT_EQ(list[2]["supportedSampleRates"], json::array({48000}));
  // A host that cannot list its devices gives an empty list and not a failed command.
  host.list_fails = true;
  EXPECT_EQ(*call("list_audio_devices"), json::array());
}

TEST_F(RoutingTest, ResetMetersStartsANewMeasurement) {
  // Interleaved stereo: i / 2 is the frame number, so both channels carry the same tone. The 96000
  // values are 48000 frames, one second at 48 kHz, enough for an integrated loudness to exist
  // before the reset.
  std::vector<float> tone(2 * 48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.06f * (i / 2));
  hub.feed_samples(tone.data(), tone.size(), 2);
  ASSERT_TRUE(hub.snapshot_and_reset_interval().lufs_integrated);
  auto r = call("reset_meters");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // After the reset there is no integrated value at all, and the other loudness reading is back at
  // its floor of -120.
  auto p = hub.snapshot_and_reset_interval();
  EXPECT_FALSE(p.lufs_integrated);
  EXPECT_EQ(p.lufs, -120.0);
}

}  // namespace
