// The update and feedback commands through the command table, as the page calls them. Only
// answers that need no peer beyond loopback: refusals before any download or connection.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

namespace {

using nlohmann::json;
using Harness = test_support::CommandHarness;

TEST(UpdateCommands, RefusalsAndAnswersWithoutAPeer) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  Harness h(app::command_table());

  const json serial = **h.call("machine_serial");
  ASSERT_TRUE(serial.is_string());
  EXPECT_EQ(serial.get<std::string>().size(), 28u);
  EXPECT_EQ(**h.call("machine_serial"), serial);

  EXPECT_EQ(h.call("run_update", {{"url", "https://elsewhere.example/x.pkg"}, {"sha256", std::string(64, 'a')}})->error(),
            json("installer URL outside " + update::folder_address() + " refused"));
  EXPECT_EQ(h.call("run_update", {{"url", update::folder_address() + "x.pkg"}, {"sha256", "abc"}})->error(),
            json("update manifest carries no valid SHA-256 \u2014 update refused"));

  EXPECT_EQ(**h.call("probe_url", {{"url", "not an address"}}), json(false));
  EXPECT_EQ(**h.call("probe_url", {{"url", "https://127.0.0.1:1/"}}), json(false));

  const json payload = {{"category", "bug"}, {"name", "n"}, {"email", "no-at-sign"}, {"message", "m"}};
  EXPECT_EQ(h.call("send_feedback", {{"payload", payload}})->error(), json("Invalid email address"));
  json blank = payload;
  blank["email"] = " ";
  // No feedback-relay.json beside the settings file: nothing is sent.
  EXPECT_EQ(h.call("send_feedback", {{"payload", blank}})->error(),
            json("feedback could not be sent: no relay account is configured"));
  const auto refused = h.call("send_feedback", {{"payload", {{"category", "bug"}}}})->error().get<std::string>();
  EXPECT_NE(refused.find("missing field `name`"), std::string::npos) << refused;
  const auto array = h.call("send_feedback", {{"payload", {"bug", "m", "x", "n"}}})->error();
  EXPECT_EQ(array, json("Invalid email address"));
}

}  // namespace
