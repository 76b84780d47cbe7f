// The page contract against the back end, in both directions: the command table, the event
// names, every record, answer and error object the back end builds (keys, their order and the
// type of each value), and the records it reads from the page.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_routing.hpp"
#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "commands/registry.hpp"
#include "control/app_control.hpp"
#include "media/artwork/embedded.hpp"
#include "media/queue.hpp"
#include "media/queue_player.hpp"
#include "media/tags.hpp"
#include "player/status.hpp"
#include "player/vlc.hpp"
#include "remote/osc/osc_settings.hpp"
#include "remote/remote_access.hpp"
#include "remote/ws_api/settings.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/model.hpp"
#include "streams/monitor/target.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

using commands::Reply;
using commands::Thread;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json read_contract(const char* file) {
  std::ifstream in(std::string(SORVANTA_SOURCE_DIR "/contract/") + file);
  EXPECT_TRUE(in) << file;
  return ordered_json::parse(in);
}

std::vector<std::string> keys(const ordered_json& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

// Splits a type expression at `sep` outside brackets.
std::vector<std::string> split_top(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    else if (text[i] == ']') --depth;
    else if (depth == 0 && text.substr(i, sep.size()) == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + sep.size();
      i = start - 1;
    }
  }
  out.emplace_back(text.substr(start));
  return out;
}

// The types of contract/records.json: checks a JSON value against a type expression and
// notes every record and error variant that a matching value contained.
class Types {
 public:
  explicit Types(const ordered_json& file)
      : aliases_(file.at("types")), records_(file.at("records")), errors_(file.at("errors")) {}

  // Why `value` is not of `type`; empty when it is.
  std::string mismatch(const ordered_json& value, std::string_view type) {
    const auto alternatives = split_top(type, " | ");
    if (alternatives.size() > 1) {
      std::string why;
      for (const auto& alt : alternatives) {
        auto before = seen;
        auto m = mismatch(value, alt);
        if (m.empty()) return {};
        seen = std::move(before);
        why += (why.empty() ? "" : "; ") + m;
      }
      return "none of " + std::string(type) + " (" + why + ")";
    }
    const std::string t(type);
    if (t.ends_with("[]")) {
      if (!value.is_array()) return value.dump() + " is not a list of " + t;
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto m = mismatch(value[i], t.substr(0, t.size() - 2)); !m.empty())
          return "[" + std::to_string(i) + "] " + m;
      return {};
    }
    if (t.starts_with("[")) {
      const auto parts = split_top(std::string_view(t).substr(1, t.size() - 2), ", ");
      if (!value.is_array() || value.size() != parts.size()) return value.dump() + " is not " + t;
      for (std::size_t i = 0; i < parts.size(); ++i)
        if (auto m = mismatch(value[i], parts[i]); !m.empty()) return "[" + std::to_string(i) + "] " + m;
      return {};
    }
    if (t.starts_with("\"")) {
      return value == ordered_json::parse(t) ? "" : value.dump() + " is not " + t;
    }
    if (auto primitive = check_primitive(value, t)) return *primitive ? "" : value.dump() + " is not " + t;
    if (aliases_.contains(t)) {
      auto m = mismatch(value, aliases_.at(t).get<std::string>());
      if (m.empty()) seen.insert(t);
      return m;
    }
    if (records_.contains(t)) return mismatch_record(value, t, records_.at(t), {});
    if (errors_.contains(t)) {
      if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
        return value.dump() + " is not an error object of " + t;
      const std::string kind = value["kind"];
      if (!errors_.at(t).contains(kind)) return t + " has no kind \"" + kind + "\"";
      return mismatch_record(value, t + "." + kind, errors_.at(t).at(kind), {"kind"});
    }
    return "unknown type " + t;
  }

  // The records, aliases and error families that a type expression names; fails the test
  // for a name that is none of them.
  void names(std::string_view type, std::set<std::string>& out) const {
    for (auto alt : split_top(type, " | ")) {
      while (alt.ends_with("[]")) alt.resize(alt.size() - 2);
      if (alt.starts_with("[")) {
        for (const auto& part : split_top(std::string_view(alt).substr(1, alt.size() - 2), ", ")) names(part, out);
      } else if (alt.starts_with("\"") || check_primitive(nullptr, alt)) {
      } else if (aliases_.contains(alt) || errors_.contains(alt)) {
        out.insert(alt);
      } else if (records_.contains(alt)) {
        if (!out.insert(alt).second) continue;
        for (const auto& [key, field] : records_.at(alt).items()) names(field.get<std::string>(), out);
      } else {
        ADD_FAILURE() << "unknown type " << alt;
      }
    }
  }

  const ordered_json& records() const { return records_; }
  const ordered_json& aliases() const { return aliases_; }
  const ordered_json& errors() const { return errors_; }

  std::set<std::string> seen;  // record names and "Family.kind" of the values that matched

 private:
  // Whether `value` is of the primitive type `t`; nullopt when `t` is not a primitive.
  static std::optional<bool> check_primitive(const ordered_json& value, const std::string& t) {
    auto in = [&](std::int64_t lo, std::uint64_t hi) {
      if (!value.is_number_integer()) return false;
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= hi;
      const auto v = value.get<std::int64_t>();
      return v >= lo && (v < 0 || static_cast<std::uint64_t>(v) <= hi);
    };
    constexpr auto i64max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (t == "bool") return value.is_boolean();
    if (t == "string") return value.is_string();
    if (t == "null") return value.is_null();
    if (t == "any") return true;
    if (t == "number") return value.is_number();
    if (t == "i32") return in(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (t == "i64") return in(std::numeric_limits<std::int64_t>::min(), i64max);
    if (t == "u16") return in(0, 65535);
    if (t == "u32") return in(0, std::numeric_limits<std::uint32_t>::max());
    if (t == "u64" || t == "usize") return in(0, std::numeric_limits<std::uint64_t>::max());
    return std::nullopt;
  }

  // An object with exactly `lead` and the fields of `fields`, in that order, each of its type.
  std::string mismatch_record(const ordered_json& value, const std::string& name, const ordered_json& fields,
                              std::vector<std::string> lead) {
    if (!value.is_object()) return value.dump() + " is not a " + name;
    for (const auto& [key, field] : fields.items()) lead.push_back(key);
    if (keys(value) != lead)
      return name + " sends " + json(keys(value)).dump() + ", the contract lists " + json(lead).dump();
    for (const auto& [key, field] : fields.items())
      if (auto m = mismatch(value.at(key), field.get<std::string>()); !m.empty()) return name + "." + key + ": " + m;
    seen.insert(name);
    return {};
  }

  ordered_json aliases_, records_, errors_;
};

struct Contract {
  ordered_json commands = read_contract("commands.json").at("commands");
  ordered_json events = read_contract("events.json").at("events");
  Types types{read_contract("records.json")};

  const ordered_json& command(std::string_view name) const {
    for (const auto& c : commands)
      if (c.at("name") == name) return c;
    throw std::out_of_range(std::string(name) + " is not in the contract");
  }
  // The records, aliases and error families reachable from the answers and event payloads
  // (what the back end sends) or from the arguments (what it reads).
  std::set<std::string> sent() const {
    std::set<std::string> out;
    for (const auto& c : commands) {
      types.names(c.at("reply").get<std::string>(), out);
      if (auto e = c.at("error").get<std::string>(); e != "none" && e != "text") types.names(e, out);
    }
    for (const auto& e : events) types.names(e.at("payload").get<std::string>(), out);
    return out;
  }
  std::set<std::string> read() const {
    std::set<std::string> out;
    for (const auto& c : commands)
      for (const auto& a : c.at("args")) types.names(a.at("type").get<std::string>(), out);
    return out;
  }
};

// The table of commands and the contract's list name the same commands, each with its thread
// and argument keys and types; every answer and error form names a type of the contract.
TEST(CommandTable, MatchesTheContract) {
  const Contract contract;
  const auto& list = contract.commands;
  EXPECT_EQ(list.size(), 57u);
  int pool = 0;
  std::set<std::string> listed;
  for (const auto& c : list) {
    pool += c.at("thread") == "pool";
    EXPECT_TRUE(listed.insert(c.at("name").get<std::string>()).second) << c.at("name");
    std::set<std::string> names;
    contract.types.names(c.at("reply").get<std::string>(), names);
    const std::string error = c.at("error");
    if (error != "none" && error != "text") {
      EXPECT_TRUE(contract.types.errors().contains(error)) << c.at("name") << ": no error family " << error;
    }
  }
  EXPECT_EQ(pool, 12);

  std::set<std::string> table;
  for (const auto& row : app::command_table()) {
    table.insert(row.name);
    auto it = std::find_if(list.begin(), list.end(), [&](const ordered_json& c) { return c.at("name") == row.name; });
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
  for (const auto& name : listed)
    EXPECT_TRUE(table.contains(name)) << name << " is in the contract but not in the table";
}

TEST(CommandTable, ShellCommandsAnswer) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  test_support::CommandHarness h(app::command_table());
  EXPECT_EQ(**h.call("app_version"), json("35.1009"));
  EXPECT_EQ(**h.call("load_settings"), json::parse(R"({"audioDeviceId":"default","autoplayOnOpen":true,
    "defaultAspectRatio":"auto","loopMode":"off","meterMode":"ppm"})"));
  EXPECT_EQ(h.call("save_settings", {{"settings", "x"}})->error(), json("settings must be a JSON object"));
  EXPECT_EQ(**h.call("save_settings", {{"settings", {{"theme", "x"}}}}), json(nullptr));
  EXPECT_EQ((**h.call("load_settings"))["theme"], "x");
}

TEST(Contract, EveryEventNameIsTheContracts) {
  const Contract contract;
  std::vector<std::string> listed;
  for (const auto& e : contract.events) listed.push_back(e.at("name"));
  std::vector<std::string> ours(events::kAll.begin(), events::kAll.end());
  EXPECT_EQ(ours, listed);
}

// Records what the back end emits.
struct RecordingSink : app::EventSink {
  std::vector<std::pair<std::string, ordered_json>> sent;
  void emit(std::string_view name, const ordered_json& payload) override { sent.emplace_back(name, payload); }
};

// Every record the back end sends, built by the code that builds it for the page (lists
// filled, so that the records inside them are built too), against its type in the contract;
// and every record the contract lists among answers and events is one of them.
TEST(Contract, SentRecordsAreTheContracts) {
  Contract contract;
  auto& types = contract.types;

  status::StatusPayload status;
  status.status.audio_tracks = {vlc::TrackItem{1, "Track 1", true}};
  status.queue_index = 2;
  audio_meter::MeterPayload meter;
  meter.lufs_integrated = -23.0f;
  meter.sl = {0.5f};
  meter.sr = {-0.5f};
  queue::QueueView queue_view;
  queue_view.items = {queue::ItemView{"t", "/a.mp3", 1.5, false}, queue::ItemView{}};
  artwork::Found found;
  found.bytes = "x";
  audio_output::AudioOutputDevice device;
  device.supported_sample_rates = {44100, 48000};
  update::UpdateCheckResult update_result;
  update_result.installer_url = "https://example.invalid/x";
  aoip::model::StreamInfo stream;
  stream.id = "aes67:1";
  stream.detail = {{"Terminal", "studio"}};
  stream.tx_channels = {"1"};
  stream.rx_channel_list = {aoip::model::DanteRxChannel{1, "in", "dev", "ch", "ok"}};
  osc::OscSettings osc_settings;
  osc_settings.targets = {"127.0.0.1:9000"};

  // The payload of "player://load" as the remote services' load sends it.
  RecordingSink sink;
  app::App app;
  app.events = &sink;
  control::AppControl control(app);
  ASSERT_TRUE(control.load_file(SORVANTA_SOURCE_DIR "/contract/events.json", true));
  ASSERT_EQ(sink.sent.size(), 1u);

  const std::pair<const char*, ordered_json> built[] = {
      {"StatusPayload", status::to_json(status::StatusPayload{})},
      {"StatusPayload", status::to_json(status)},
      {"MeterPayload", audio_meter::to_json(audio_meter::MeterPayload{})},
      {"MeterPayload", audio_meter::to_json(meter)},
      {"FailedPayload", status::to_json(status::FailedPayload{})},
      {"LoadRequest", sink.sent[0].second},
      {"QueueView", queue::to_json(queue_view)},
      {"TrackInfoReply", tags::get_track_info("/nonexistent/file.mp3", {})},
      {"ArtworkReply", artwork::reply(found)},
      {"AudioTargetConfig", audio_output::to_json(audio_output::AudioTargetConfig{})},
      {"AudioOutputDevice", audio_output::to_json(device)},
      {"UpdateCheckResult", update::to_json(update::UpdateCheckResult{})},
      {"UpdateCheckResult", update::to_json(update_result)},
      {"RemoteSettings", remote_access::to_json(remote_access::RemoteSettings{{"10.0.0.0/8"}})},
      {"OscSettings", osc::to_json(osc_settings)},
      {"WsSettings", ws_api::to_json(ws_api::WsSettings{})},
      {"ServiceStatus", osc::to_json(osc::OscStatus{})},
      {"ServiceStatus", osc::to_json(osc::OscStatus{false, "address in use"})},
      {"IfaceInfo", aoip::ip::discovery::to_json(aoip::ip::discovery::IfaceInfo{"eth0", "10.0.0.2"})},
      {"StreamInfo", aoip::model::to_json(stream)},
  };
  for (const auto& [name, record] : built) EXPECT_EQ(types.mismatch(record, name), "") << name;

  auto sent = contract.sent();
  std::erase_if(sent, [&](const std::string& n) { return types.errors().contains(n); });
  EXPECT_EQ(types.seen, sent) << "left: records built from the code; right: records the contract sends";
}

// The events that the remote services' control sends the page carry the payloads the
// contract gives those events.
TEST(Contract, ControlEventsCarryTheirPayloads) {
  Contract contract;
  RecordingSink sink;
  app::App app;
  app.events = &sink;
  control::AppControl control(app);
  ASSERT_TRUE(control.load_file(SORVANTA_SOURCE_DIR "/contract/events.json", false));
  control.reset_meters();
  ASSERT_EQ(sink.sent.size(), 2u);
  for (const auto& [name, payload] : sink.sent) {
    auto it = std::find_if(contract.events.begin(), contract.events.end(),
                           [&](const ordered_json& e) { return e.at("name") == name; });
    ASSERT_NE(it, contract.events.end()) << name;
    EXPECT_EQ(contract.types.mismatch(payload, (*it).at("payload").get<std::string>()), "") << name;
  }
}

// The records the back end reads from the page: the table's reader of each accepts the record
// as the contract lists it and refuses it when any one of its keys carries a wrong value.
TEST(Contract, ReadRecordsAreTheContracts) {
  const Contract contract;
  const auto& types = contract.types;
  std::set<std::string> checked;
  for (const auto& row : app::command_table()) {
    for (const auto& arg : row.args) {
      if (arg.type != commands::ArgType::record) continue;
      checked.insert(arg.record);
      ASSERT_TRUE(arg.check) << row.name;
      if (types.aliases().contains(arg.record)) {
        for (const auto& literal : split_top(types.aliases().at(arg.record).get<std::string>(), " | "))
          EXPECT_EQ(arg.check(json::parse(literal)), std::nullopt) << arg.record << " " << literal;
        EXPECT_NE(arg.check(json("none of them")), std::nullopt) << arg.record;
        continue;
      }
      ASSERT_TRUE(types.records().contains(arg.record)) << arg.record;
      json sample = json::object();
      int n = 0;
      for (const auto& [key, type] : types.records().at(arg.record).items()) {
        const std::string t = type;
        ++n;
        if (t == "string") sample[key] = "text-" + std::to_string(n);
        else if (t == "string[]") sample[key] = {"127.0.0.1"};
        else if (t == "bool") sample[key] = true;
        else if (t == "u16" || t == "u32") sample[key] = 7000 + n;
        else FAIL() << arg.record << "." << key << ": no sample for " << t;
      }
      EXPECT_EQ(arg.check(sample), std::nullopt) << row.name << " " << sample.dump();
      for (const auto& [key, type] : types.records().at(arg.record).items()) {
        json broken = sample;
        broken[key] = json::object();
        EXPECT_NE(arg.check(broken), std::nullopt) << row.name << ": " << arg.record << " never reads " << key;
      }
    }
  }
  EXPECT_EQ(checked, contract.read());
}

// Builds an error for each value of its kind enumeration, up to the point where the code's
// JSON form has no kind of its own: a variant added to the code shows up here.
template <class Error, class Build>
std::vector<ordered_json> every_variant(Build build) {
  std::vector<ordered_json> out;
  std::set<std::string> kinds;
  for (int k = 0; k < 64; ++k) {
    ordered_json j = build(static_cast<typename Error::Kind>(k));
    if (!j.is_object() || !j.contains("kind") || !kinds.insert(j["kind"].get<std::string>()).second) continue;
    out.push_back(std::move(j));
  }
  return out;
}

// The three error families: every variant the code builds is one of the contract's, with
// its fields in order, and every variant the contract lists is built by the code.
TEST(Contract, ErrorObjectsAreTheContracts) {
  Contract contract;
  auto& types = contract.types;
  const std::pair<const char*, std::vector<ordered_json>> built[] = {
      {"OpenError",
       every_variant<queue::OpenError>([](auto k) { return ordered_json(queue::OpenError{k, "m"}.to_json()); })},
      {"StreamError", every_variant<aoip::monitor::StreamError>(
                          [](auto k) { return aoip::monitor::to_json(aoip::monitor::StreamError{k, "L8"}); })},
      {"SettingError", every_variant<remote_access::SettingError>(
                           [](auto k) { return remote_access::to_json(remote_access::SettingError{k, "e", "m"}); })},
  };
  std::set<std::string> expected;
  for (const auto& [family, variants] : built) {
    for (const auto& v : variants) EXPECT_EQ(types.mismatch(v, family), "") << family;
    for (const auto& [kind, fields] : types.errors().at(family).items())
      expected.insert(std::string(family) + "." + kind);
  }
  EXPECT_EQ(types.seen, expected) << "left: variants the code builds; right: variants the contract lists";

  std::set<std::string> families, used;
  for (const auto& [family, variants] : types.errors().items()) families.insert(family);
  for (const auto& c : contract.commands)
    if (auto e = c.at("error").get<std::string>(); e != "none" && e != "text") used.insert(e);
  EXPECT_EQ(families, used);
}

// A player that opens nothing, and the queue's host, for a play queue whose opens fail the way
// they fail in the program.
struct RefusingPlayer : queue::Player {
  std::expected<void, std::string> load_file(std::string_view, bool) override {
    return std::unexpected(std::string("no decoder"));
  }
  void set_aspect_ratio(std::string_view) override {}
  bool restart_if_finished() override { return false; }
  void rewind_to_start() override {}
};
struct QuietHost : queue::QueueHost {
  bool looping() override { return false; }
  std::string default_aspect() override { return "auto"; }
  void list_changed(const queue::QueueView&) override {}
  void entry_started() override {}
};

// What the registry answers, in the order the page receives it, for the commands that answer
// the same in a test process as in the program: of the answer and error types the contract
// gives them.
TEST(Contract, AnswersAreOfTheirTypes) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  Contract contract;
  std::mutex player_lock;
  RefusingPlayer player;
  QuietHost host;
  queue::PlayQueue play_queue(player_lock, player, host);
  app::App shared;
  shared.queue = &play_queue;
  test_support::ManualLoop loop;
  commands::Registry registry(app::command_table(), shared, loop, [](std::function<void()> job) { job(); });
  auto call = [&](std::string name, json args = json::object()) {
    std::optional<Reply> reply;
    EXPECT_TRUE(registry.dispatch({name, std::move(args), nullptr, [&](Reply r) { reply = std::move(r); }})) << name;
    loop.run_until([&] { return reply.has_value(); });
    return reply.value_or(commands::fail("no answer"));
  };
  auto check = [&](const std::string& name, const Reply& reply) {
    const auto& c = contract.command(name);
    if (reply) {
      EXPECT_EQ(contract.types.mismatch(*reply, c.at("reply").get<std::string>()), "") << name << " " << reply->dump();
    } else {
      const std::string error = c.at("error");
      ASSERT_NE(error, "none") << name << " failed: " << reply.error().dump();
      EXPECT_EQ(contract.types.mismatch(reply.error(), error == "text" ? "string" : error), "")
          << name << " " << reply.error().dump();
    }
  };
  for (const char* name : {"app_version", "load_settings", "get_startup_file", "is_fullscreen", "get_remote_settings",
                           "get_osc_settings", "osc_status", "get_ws_settings", "ws_status", "stream_nics",
                           "stream_mdns_available", "machine_serial"})
    check(name, call(name));
  check("save_settings", call("save_settings", {{"settings", 1}}));
  check("get_track_info", call("get_track_info", {{"path", "/nonexistent/file.mp3"}}));
  check("get_artwork", call("get_artwork", {{"path", "/nonexistent/file.mp3"}, {"online", false}}));
  check("stream_list", call("stream_list", {{"protocol", "dante"}}));
  check("play_stream", call("play_stream", {{"id", "aes67:none"}, {"left", 0}, {"right", 1}}));
  check("set_remote_settings", call("set_remote_settings", {{"settings", {{"allow", {"not a rule!"}}}}}));
  check("set_osc_settings",
        call("set_osc_settings", {{"settings", {{"enabled", true}, {"port", 0}, {"targets", json::array()}}}}));
  check("set_ws_settings", call("set_ws_settings", {{"settings", {{"enabled", true}, {"port", 0}, {"token", ""}}}}));

  // The play queue: a list that cannot be read, an entry the player refuses, a list of two.
  test_support::TempDir media;
  const auto list = media.path() / "two.m3u";
  std::ofstream(list) << "#EXTM3U\n#EXTINF:12,One\n"
                      << (media.path() / "one.mp3").string() << "\nhttp://127.0.0.1:9/two\n";
  check("load_media", call("load_media", {{"path", (media.path() / "missing.m3u").string()}, {"autoplay", false}}));
  check("load_media", call("load_media", {{"path", SORVANTA_SOURCE_DIR "/contract/events.json"}, {"autoplay", true}}));
  check("load_media", call("load_media", {{"path", list.string()}, {"autoplay", false}}));
  const Reply view = call("get_queue");
  check("get_queue", view);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view).at("items").size(), 2u) << view->dump();
  for (const char* name : {"queue_next", "queue_previous"}) check(name, call(name));
  check("queue_jump", call("queue_jump", {{"index", 7}}));
  check("queue_clear", call("queue_clear"));
  EXPECT_EQ((*call("get_queue")).dump(), R"({"name":"","source":"","items":[]})");
}

}  // namespace
