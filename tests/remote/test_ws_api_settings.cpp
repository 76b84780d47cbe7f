// The Control API's stored settings and its three commands.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "remote/fake_control.hpp"
#include "remote/ws_api/settings.hpp"
#include "remote/ws_api/ws_api.hpp"
#include "remote/ws_api/ws_commands.hpp"
#include "settings/config.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using nlohmann::json;
using ws_api::WsSettings;

namespace {

// Members initialise in declaration order, so dir has to stay above home, whose initialiser reads
// dir's path.
struct Home {
  test_support::TempDir dir;
  test_support::ScopedEnv home{"HOME", dir.path().string()};
  void store(const std::string& text) {
    std::filesystem::create_directories(config::config_dir());
    test_support::write_file(config::settings_path(), text);
  }
};

// Only set_ws_settings runs on the pool thread and takes an argument, which goes through
// check_settings_arg; the two read commands run on main.
std::vector<commands::Command> table() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Thread;
  return {
      {"get_ws_settings", Thread::main, {}, ws_api::get_ws_settings},
      {"set_ws_settings", Thread::pool, {{"settings", ArgType::record, false, "WsSettings", ws_api::check_settings_arg}},
       ws_api::set_ws_settings},
      {"ws_status", Thread::main, {}, ws_api::ws_status},
  };
}

}  // namespace

TEST(WsSettings, ReadsStoredValuesLeniently) {
  struct Case {
    const char* stored;
    WsSettings expected;
  };
  // An expected {} means the defaults. One bad field discards the whole record: [true,9500,"t",4]
  // has three usable values but one too many, so even enabled falls back to false. An array is
  // read by position as enabled, port, token. A port may be written 9300.0 because it is a whole
  // number, while 9300.5, -1 and 70000 (above the 16-bit limit of 65535) are refused.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"wsApi":{"port":9300}})", {false, 9300, ""}},
      {R"({"wsApi":{"enabled":true,"port":9400,"token":"t","other":1}})", {true, 9400, "t"}},
      {R"({"wsApi":[true,9500]})", {true, 9500, ""}},
      {R"({"wsApi":{"port":9300.0}})", {false, 9300, ""}},
      {R"({"wsApi":{"port":"9300"}})", {}},
      {R"({"wsApi":{"port":70000}})", {}},
      {R"({"wsApi":{"port":-1}})", {}},
      {R"({"wsApi":{"port":9300.5}})", {}},
      {R"({"wsApi":{"enabled":null}})", {}},
      {R"({"wsApi":[true,9500,"t",4]})", {}},
      {R"({"wsApi":"on"})", {}},
      {R"([1,2])", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's stored file from reaching the next.
    Home home;
    home.store(c.stored);
    EXPECT_EQ(ws_api::load_settings(), c.expected) << c.stored;
  }
}

TEST(WsSettings, CheckTrimsTheTokenAndRefusesPortZero) {
  // The no-break space is not ASCII, so trimming has to know Unicode blanks; the space inside the
  // token must survive.
  auto checked = ws_api::check_settings(WsSettings{true, 9266, " \t abc def\u00a0\n"});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->token, "abc def");
  auto zero = ws_api::check_settings(WsSettings{true, 0, "x"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(remote_access::to_json(zero.error()).dump(), R"({"kind":"port"})");
}

TEST(WsSettings, CommandsStoreApplyAndReport) {
  Home home;
  // Destruction runs in reverse, so the harness, which holds a plain pointer to api, goes first,
  // then api, then the control it refers to.
  test_support::FakeControl control;
  ws_api::WsApi api(control, ws_api::Senders{});
  test_support::CommandHarness h(table());
  h.app.ws_api = &api;

  EXPECT_EQ(h.call("get_ws_settings")->value(), json::parse(R"({"enabled":false,"port":9266,"token":""})"));
  EXPECT_EQ(h.call("ws_status")->value(), json::parse(R"({"running":false,"error":null})"));

  // Capturing starts before the first set call, so the token search below covers the log lines of
  // both calls.
  test_support::ScopedCapture capture;
  auto reply = h.call("set_ws_settings", {{"settings", {{"enabled", true}, {"port", 0}, {"token", "x"}}}});
  EXPECT_EQ(reply->error(), json::parse(R"({"kind":"port"})"));
  // A refused port must leave nothing on disk, so the check has to come before the write.
  EXPECT_FALSE(std::filesystem::exists(config::settings_path()));

  // Enabling really opens a listener, hence a free port instead of the default 9266.
  std::uint16_t port = test_support::free_tcp_port();
  reply = h.call("set_ws_settings", {{"settings", {{"enabled", true}, {"port", port}, {"token", "  abc  "}}}});
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ(reply->value(), json::parse(R"({"running":true,"error":null})"));
  auto stored = json::parse(test_support::read_file(config::settings_path()));
  EXPECT_EQ(stored["wsApi"], (json{{"enabled", true}, {"port", port}, {"token", "abc"}}));
  struct stat st {};
  ASSERT_EQ(::stat(config::settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the token
  EXPECT_TRUE(capture.sink().contains(fmt::format("Control API: listening on TCP {}", port)));
  for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find("abc"), std::string::npos) << line.text;
  EXPECT_EQ(h.call("ws_status")->value(), json::parse(R"({"running":true,"error":null})"));

  // A blank token is stored empty.
  reply = h.call("set_ws_settings", {{"settings", {{"enabled", false}, {"token", "   "}}}});
  EXPECT_EQ(reply->value(), json::parse(R"({"running":false,"error":null})"));
  // The call left out port, so it returns to the default 9266 and does not keep the port stored
  // before.
  EXPECT_EQ(h.call("get_ws_settings")->value(), json::parse(R"({"enabled":false,"port":9266,"token":""})"));

  // The argument reader names the record.
  reply = h.call("set_ws_settings", {{"settings", "on"}});
  ASSERT_FALSE(reply->has_value());
  EXPECT_NE(reply->error().get<std::string>().find("struct WsSettings"), std::string::npos) << reply->error();
  // A port given as a string is an error here, whereas the same mistake in the stored file quietly
  // yields the defaults.
  reply = h.call("set_ws_settings", {{"settings", {{"port", "9266"}}}});
  ASSERT_FALSE(reply->has_value());
}
