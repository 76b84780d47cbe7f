// The page contract: the command table, the event names and the key order of every record
// the back end sends, each against contract/.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_routing.hpp"
#include "base/runtime.hpp"
#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "media/artwork/embedded.hpp"
#include "media/queue.hpp"
#include "media/tags.hpp"
#include "player/status.hpp"
#include "player/vlc.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

using commands::Reply;
using commands::Thread;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

json read_contract(const char* file) {
  std::ifstream in(std::string(SORVANTA_SOURCE_DIR "/contract/") + file);
  EXPECT_TRUE(in) << file;
  return json::parse(in);
}

using Harness = test_support::CommandHarness;

std::vector<std::string> keys(const ordered_json& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

// The table of commands agrees with the machine-readable contract that the page is checked
// against: names, threads, argument keys and types.
TEST(CommandTable, MatchesTheContract) {
  std::ifstream in(SORVANTA_SOURCE_DIR "/contract/commands.json");
  ASSERT_TRUE(in);
  json contract = json::parse(in);
  const auto& list = contract.at("commands");
  EXPECT_EQ(list.size(), 57u);
  int pool = 0;
  std::set<std::string> names;
  for (const auto& c : list) {
    pool += c.at("thread") == "pool";
    EXPECT_TRUE(names.insert(c.at("name").get<std::string>()).second) << c.at("name");
  }
  EXPECT_EQ(pool, 12);

  for (const auto& row : app::command_table()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const json& c) { return c.at("name") == row.name; });
    ASSERT_NE(it, list.end()) << row.name << " is not in the contract";
    EXPECT_EQ((*it).at("thread"), row.thread == Thread::pool ? "pool" : "main") << row.name;
    const auto& args = (*it).at("args");
    ASSERT_EQ(args.size(), row.args.size()) << row.name;
    for (std::size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(args[i].at("key"), row.args[i].key) << row.name;
      EXPECT_EQ(args[i].at("type"), commands::type_label(row.args[i])) << row.name;
      EXPECT_EQ(args[i].value("optional", false), row.args[i].optional) << row.name;
    }
  }
}

TEST(CommandTable, ShellCommandsAnswer) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  Harness h(app::command_table());
  EXPECT_EQ(**h.call("app_version"), json("35.1009"));
  EXPECT_EQ(**h.call("load_settings"), json::parse(R"({"audioDeviceId":"default","autoplayOnOpen":true,
    "defaultAspectRatio":"auto","loopMode":"off","meterMode":"ppm"})"));
  EXPECT_EQ(h.call("save_settings", {{"settings", "x"}})->error(), json("settings must be a JSON object"));
  EXPECT_EQ(**h.call("save_settings", {{"settings", {{"theme", "x"}}}}), json(nullptr));
  EXPECT_EQ((**h.call("load_settings"))["theme"], "x");
}


TEST(Contract, EveryEventNameIsTheContracts) {
  const json contract = read_contract("events.json");
  std::vector<std::string> listed;
  for (const auto& e : contract.at("events")) listed.push_back(e.at("name"));
  std::vector<std::string> ours(events::kAll.begin(), events::kAll.end());
  EXPECT_EQ(ours, listed);
}

// Each record as the back end builds it keeps the contract's key order on its way out.
TEST(Contract, RecordsKeepTheirKeyOrder) {
  const json records = read_contract("events.json").at("records");
  artwork::Found found;
  found.bytes = "x";
  const std::pair<const char*, ordered_json> built[] = {
      {"StatusPayload", status::to_json(status::StatusPayload{})},
      {"TrackItem", vlc::to_json(vlc::TrackItem{})},
      {"MeterPayload", audio_meter::to_json(audio_meter::MeterPayload{})},
      {"FailedPayload", status::to_json(status::FailedPayload{})},
      {"QueueView", queue::to_json(queue::QueueView{})},
      {"ItemView", queue::to_json(queue::ItemView{})},
      {"TrackInfoReply", tags::get_track_info("/nonexistent/file.mp3", {})},
      {"ArtworkReply", artwork::reply(found)},
      {"AudioTargetConfig", audio_output::to_json(audio_output::AudioTargetConfig{})},
      {"AudioOutputDevice", audio_output::to_json(audio_output::AudioOutputDevice{})},
      {"UpdateCheckResult", update::to_json(update::UpdateCheckResult{})},
  };
  for (const auto& [name, record] : built) {
    ASSERT_TRUE(records.contains(name)) << name;
    EXPECT_EQ(keys(record), records.at(name).get<std::vector<std::string>>()) << name;
  }
}

// The registry's answer keeps the record's order: the page receives the keys as listed.
TEST(Contract, RepliesCarryOrderedRecords) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  app::App shared;
  test_support::ManualLoop loop;
  commands::Registry registry(app::command_table(), shared, loop, [](std::function<void()> job) { job(); });
  std::optional<Reply> reply;
  registry.dispatch({"get_queue", json::object(), nullptr, [&](Reply r) { reply = std::move(r); }});
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply).dump(), R"({"name":"","source":"","items":[]})");
}

}  // namespace
