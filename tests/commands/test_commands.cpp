/*
 * Checks how the command registry finds a command, decodes its arguments, runs its handler and
 * brings the answer back. The tests register small commands of their own in a harness that has a
 * manual loop, so a test decides when main-thread work runs. A request passes the name lookup and
 * the argument check first; then its handler runs on the loop or on the pool, and the reply is
 * delivered on the loop. Main-thread commands also keep their order, so one that answers later
 * holds back those behind it. The last test covers the helper with which a worker waits for a job
 * on the main thread.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "commands/shared.hpp"
#include "commands/registry.hpp"
#include "base/runtime.hpp"
#include "support/support.hpp"

using commands::Arg;
using commands::ArgType;
using commands::Command;
using commands::Reply;
using commands::Thread;
using nlohmann::json;

namespace {

using Harness = test_support::CommandHarness;

// A command that succeeds whenever its arguments are accepted. Any error seen by a test that uses
// it therefore comes from the registry's decoding and not from the handler.
Command echo(std::string name, std::vector<Arg> args, Thread thread = Thread::main) {
  return {std::move(name), thread, std::move(args), [](commands::Call& c) { return commands::ok(c.args); }};
}

// An unknown name gives no reply at all, which is different from a reply that holds an error.
// Names must match exactly, case included.
TEST(Registry, UnknownNamesAreNotDispatched) {
  Harness h({echo("set_volume", {{"vol", ArgType::u32}})});
  EXPECT_FALSE(h.call("set_volumee"));
  EXPECT_FALSE(h.call("Set_Volume"));
  EXPECT_EQ(commands::not_found_text("nope"), "Command nope not found");
}

// Each command stands for one argument type. The handlers do nothing, so the table below is about
// acceptance and the exact wording of the errors.
TEST(Registry, ArgumentDecoding) {
  Harness h({echo("set_volume", {{"vol", ArgType::u32}}), echo("seek_media", {{"timeMs", ArgType::i64}}),
             echo("play_stream", {{"id", ArgType::string}, {"left", ArgType::u16}}),
             echo("set_audio_track", {{"id", ArgType::i32}}), echo("queue_jump", {{"index", ArgType::usize}}),
             echo("seek_position", {{"pos", ArgType::number}}), echo("set_mute", {{"mute", ArgType::boolean}}),
             echo("list_audio_devices", {{"host", ArgType::string, true}}),
             echo("save_settings", {{"settings", ArgType::any}})});
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // Decoding checks type and range, not meaning: 150 is a fine u32 even for a volume. The limits
  // are tried on both sides, as with 65535 and 65536 for u16. Null counts as present: it is a type
  // error for a required u32, but is accepted for an optional string and for `any`, which still
  // needs its key. An integer passes as a number, while 0 does not pass as a boolean.
  const Case cases[] = {
      {"set_volume", R"({"vol": 50, "extra": 1})", nullptr},
      {"set_volume", R"({"vol": 150})", nullptr},
      {"set_volume", R"({"vol": 4294967295})", nullptr},
      {"set_volume", R"({})", "invalid args `vol` for command `set_volume`: command set_volume missing required key vol"},
      {"set_volume", R"({"vol": null})", "invalid args `vol` for command `set_volume`: invalid type: null, expected u32"},
      {"set_volume", R"({"VOL": 5})", "invalid args `vol` for command `set_volume`: command set_volume missing required key vol"},
      {"set_volume", R"({"vol": "x"})", "invalid args `vol` for command `set_volume`: invalid type: string \"x\", expected u32"},
      {"set_volume", R"({"vol": -1})", "invalid args `vol` for command `set_volume`: invalid value: integer `-1`, expected u32"},
      {"set_volume", R"({"vol": 12.5})", "invalid args `vol` for command `set_volume`: invalid type: floating point `12.5`, expected u32"},
      {"set_volume", R"({"vol": 4294967296})", "invalid args `vol` for command `set_volume`: invalid value: integer `4294967296`, expected u32"},
      {"set_volume", R"({"vol": true})", "invalid args `vol` for command `set_volume`: invalid type: boolean `true`, expected u32"},
      {"seek_media", R"({"timeMs": -5000})", nullptr},
      {"seek_media", R"({"timeMs": 9223372036854775807})", nullptr},
      {"play_stream", R"({"id": "aes67:x", "left": 65535})", nullptr},
      {"play_stream", R"({"id": "aes67:x", "left": 65536})", "invalid args `left` for command `play_stream`: invalid value: integer `65536`, expected u16"},
      {"play_stream", R"({"left": 1})", "invalid args `id` for command `play_stream`: command play_stream missing required key id"},
      {"set_audio_track", R"({"id": -1})", nullptr},
      {"set_audio_track", R"({"id": 2147483648})", "invalid args `id` for command `set_audio_track`: invalid value: integer `2147483648`, expected i32"},
      {"queue_jump", R"({"index": -1})", "invalid args `index` for command `queue_jump`: invalid value: integer `-1`, expected usize"},
      {"seek_position", R"({"pos": 1})", nullptr},
      {"seek_position", R"({"pos": 0.25})", nullptr},
      {"seek_position", R"({"pos": "0.5"})", "invalid args `pos` for command `seek_position`: invalid type: string \"0.5\", expected f64"},
      {"set_mute", R"({"mute": 0})", "invalid args `mute` for command `set_mute`: invalid type: integer `0`, expected a boolean"},
      {"list_audio_devices", R"({})", nullptr},
      {"list_audio_devices", R"({"host": null})", nullptr},
      {"list_audio_devices", R"({"host": 3})", "invalid args `host` for command `list_audio_devices`: invalid type: integer `3`, expected a string"},
      {"save_settings", R"({"settings": null})", nullptr},
      {"save_settings", R"({"settings": [1]})", nullptr},
      {"save_settings", R"({})", "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer optional says that the command was found, the inner
    // value whether it succeeded.
    auto reply = h.call(c.command, json::parse(c.args));
    ASSERT_TRUE(reply) << c.command;
    if (!c.error) {
      EXPECT_TRUE(reply->has_value()) << c.command << " " << c.args << " → " << reply->error().dump();
    } else {
      ASSERT_FALSE(reply->has_value()) << c.command << " " << c.args;
      EXPECT_EQ(reply->error(), json(c.error)) << c.args;
    }
  }
}

TEST(Registry, RecordArgumentsUseTheirCheck) {
  // For a record the registry leaves the structure to this check. A returned text is the reason
  // for the refusal, and the registry puts the argument and command names in front of it; nullopt
  // accepts the value.
  Arg labels{"labels", ArgType::record, false, "FileDialogLabels", [](const json& v) -> std::optional<std::string> {
               if (!v.is_object() || !v.contains("all")) return "missing field `all`";
               return std::nullopt;
             }};
  Harness h({echo("choose_file", {labels})});
  EXPECT_EQ(h.call("choose_file", {{"labels", json::object()}})->error(),
            json("invalid args `labels` for command `choose_file`: missing field `all`"));
  EXPECT_TRUE(h.call("choose_file", {{"labels", {{"all", "All"}}}})->has_value());
}

// An error is a JSON value, so a plain text and an object must both arrive unchanged, from the
// main thread as well as from the pool.
TEST(Registry, ErrorsTravelUntouched) {
  Harness h({{"text_error", Thread::main, {}, [](commands::Call&) { return commands::fail("no such file: /x"); }},
             {"object_error", Thread::pool, {}, [](commands::Call&) {
                return commands::fail(json{{"kind", "tooMany"}, {"limit", 5000}});
              }}});
  EXPECT_EQ(h.call("text_error")->error(), json("no such file: /x"));
  EXPECT_EQ(h.call("object_error")->error(), json({{"kind", "tooMany"}, {"limit", 5000}}));
}

TEST(Registry, MainThreadCommandsRunInOrderAlsoWhenOneAnswersLater) {
  std::vector<std::string> ran;
  commands::Responder held;
  // The plain handler is null and the deferred one is set in its place. Returning from it does not
  // answer the request; that happens when the kept responder is called.
  Command later{"later", Thread::main, {}, nullptr, [&](commands::Call&, commands::Responder done) {
                  ran.push_back("later");
                  held = done;
                }};
  Command quick{"quick", Thread::main, {{"n", ArgType::i32}}, [&](commands::Call& c) {
                  ran.push_back("quick" + std::to_string(commands::arg<int>(c, "n")));
                  return commands::ok();
                }};
  Harness h({later, quick});
  std::vector<std::string> answered;
  auto send = [&](std::string name, json args) {
    // The name is captured by value because the answer may come long after `send` has returned and
    // its parameter is gone.
    h.registry.dispatch({name, std::move(args), nullptr, [&, name](Reply) { answered.push_back(name); }});
  };
  send("quick", {{"n", 1}});
  send("later", json::object());
  send("quick", {{"n", 2}});
  send("quick", {{"n", 3}});
  // This turn runs the first two commands and then stops at the unanswered one, though two more
  // are queued. Sending alone ran nothing.
  h.loop.run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"quick1", "later"}));  // 2 and 3 wait for the answer
  // The window manager confirms from another thread.
  std::thread([&] { held(commands::ok(true)); }).join();
  // The answer was given on another thread, so the loop has to turn again to deliver it and to
  // release the two waiting commands.
  h.loop.run_until([&] { return answered.size() == 4; });
  EXPECT_EQ(ran, (std::vector<std::string>{"quick1", "later", "quick2", "quick3"}));
  EXPECT_EQ(answered, (std::vector<std::string>{"quick", "later", "quick", "quick"}));
}

TEST(Registry, PoolCommandsRunOffTheMainThreadAndAnswerOnIt) {
  // Both flags start with the value that fails the test, so a handler or responder that never ran
  // cannot pass. This one is atomic because a worker writes it.
  std::atomic<bool> handler_on_main{true};
  // The handler needs the harness that is still being built from it, so it goes through a pointer
  // that is set before the first dispatch.
  Harness* self = nullptr;
  Harness h({{"slow", Thread::pool, {}, [&](commands::Call&) {
                handler_on_main = self->loop.is_main_thread();
                return commands::ok(7);
              }}});
  self = &h;
  bool answered_on_main = false;
  std::optional<Reply> reply;
  h.registry.dispatch({"slow", json::object(), nullptr, [&](Reply r) {
                         answered_on_main = h.loop.is_main_thread();
                         reply = std::move(r);
                       }});
  ASSERT_TRUE(h.loop.run_until([&] { return reply.has_value(); }));
  EXPECT_FALSE(handler_on_main.load());
  EXPECT_TRUE(answered_on_main);
  EXPECT_EQ(**reply, json(7));
}

// A responder may hold the web view's reply, which only the main thread may touch: whichever
// thread answers, and whenever the pool job or a deferred handler's `done` goes, the responder
// is called and released on the main thread. Many pool commands at once, so that a worker
// finishing its job after the answer was delivered would show.
TEST(Registry, RespondersAreAnsweredAndReleasedOnTheMainThreadOnly) {
  // Its destructor tells on which thread a responder was released. The counter is atomic because
  // several workers could release at the same moment.
  struct Marker {
    test_support::ManualLoop* loop;
    std::atomic<int>* off_main;
    ~Marker() {
      if (!loop->is_main_thread()) ++*off_main;
    }
  };
  // Declared before the harness so that it outlives every responder the harness may still hold
  // when it is destroyed.
  std::atomic<int> off_main{0};
  Harness h({{"pooled", Thread::pool, {}, [](commands::Call&) { return commands::ok(1); }},
             {"later", Thread::main, {}, {}, [&](commands::Call&, commands::Responder done) {
                // The handler hands `done` to another thread and drops it there.
                std::thread([done = std::move(done)]() mutable {
                  // The answer and the release both happen on this foreign thread on purpose; the
                  // caller's responder behind `done` must still be called and destroyed on the
                  // main thread.
                  done(commands::ok(2));
                  done = nullptr;
                }).detach();
              }}});
  int answered = 0, answered_off_main = 0;
  auto responder = [&] {
    // The responder's copies share one marker, so the count is made when the last copy goes. The
    // temporary marker used to build it is destroyed here on the main thread and adds nothing.
    auto marker = std::make_shared<Marker>(Marker{&h.loop, &off_main});
    return [&, marker](Reply) {
      ++answered;
      if (!h.loop.is_main_thread()) ++answered_off_main;
    };
  };
  constexpr int kCalls = 400;
  for (int i = 0; i < kCalls; ++i) {
    // Every eighth call is deferred: of the 400 calls, 50 go to "later" and 350 to the pool.
    EXPECT_TRUE(h.registry.dispatch({i % 8 ? "pooled" : "later", json::object(), nullptr, responder()}));
  }
  ASSERT_TRUE(h.loop.run_until([&] { return answered == kCalls; }));
  // Give the workers time to drop what they still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Whatever the workers queued on the loop during the wait is run before the counters are read.
  h.loop.run_pending();
  EXPECT_EQ(answered_off_main, 0);
  EXPECT_EQ(off_main.load(), 0) << "responders released on a worker thread";
}

TEST(OnMainThread, RunsTheJobOrReportsItDropped) {
  test_support::ManualLoop loop;
  std::optional<std::expected<int, std::string>> result;
  std::atomic<bool> ran{false};
  // The call blocks its thread until the job is done, so it needs a worker: the main thread must
  // be free to turn the loop, and may join only after that.
  std::thread worker([&] {
    result = app::on_main_thread(loop, [&] {
      ran = true;
      return loop.is_main_thread() ? 1 : 0;
    });
  });
  loop.run_until([&] { return ran.load(); });
  worker.join();
  EXPECT_EQ(result->value(), 1);

  std::optional<std::expected<int, std::string>> dropped;
  std::thread worker2([&] { dropped = app::on_main_thread(loop, [] { return 2; }); });
  // Queued or not yet, the job is thrown away unrun.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Closing must also wake the worker that waits for its job. Otherwise the join below would never
  // return.
  loop.close();
  worker2.join();
  ASSERT_FALSE(dropped->has_value());
  EXPECT_EQ(dropped->error(), "the main thread dropped the job");
}

}  // namespace
