// The command table. One row per command of the page: name, thread, argument schema and
// handler. Arguments are checked against the row before the handler runs, so a handler reads
// them without further checks. Rows are grouped by the subsystem that owns the behaviour.

#include "app.hpp"
#include "artwork/embedded.hpp"
#include "audio_meter.hpp"
#include "audio_output.hpp"
#include "audio_routing.hpp"
#include "config.hpp"
#include "main_window.hpp"
#include "queue.hpp"
#include "queue_commands.hpp"
#include "tags.hpp"

namespace app {

using commands::Arg;
using commands::ArgType;
using commands::Call;
using commands::Command;
using commands::Reply;
using commands::Thread;

namespace {

// Text errors travel as JSON strings.
template <class T>
Reply from_expected(const std::expected<T, std::string>& r) {
  if (!r) return commands::fail(r.error());
  if constexpr (std::is_void_v<T>) return commands::ok();
  else return commands::ok(*r);
}

// The play queue's playlist_title, which gives the title and artist hint of a playlist entry.
// Empty while the program has no play queue: no hint is given then.
tags::PlaylistTitle playlist_title(Call& c) {
  queue::PlayQueue* q = c.app.queue;
  if (!q) return {};
  return [q](std::string_view location) { return q->playlist_title(location); };
}

// The routing record as an argument: checked by its own reader.
Arg target_config_arg(std::string key) {
  return {std::move(key), ArgType::record, false, "AudioTargetConfig", [](const nlohmann::json& v) -> std::optional<std::string> {
            if (auto c = audio_output::read_target_config(v); !c) return c.error();
            return std::nullopt;
          }};
}

}  // namespace

std::vector<Command> command_table() {
  std::vector<Command> table{
      // ── application shell and settings ──
      {"app_version", Thread::main, {}, [](Call&) { return commands::ok(kVersion); }},
      {"load_settings", Thread::main, {}, [](Call&) { return commands::ok(config::load_settings()); }},
      {"save_settings", Thread::main, {{"settings", ArgType::any}},
       [](Call& c) { return from_expected(config::save_settings(c.args.at("settings"))); }},

      // ── media library: the play queue ──
      {"load_media", Thread::main, {{"path", ArgType::string}, {"autoplay", ArgType::boolean}}, queue::load_media},
      {"get_queue", Thread::main, {}, queue::get_queue},
      {"queue_next", Thread::main, {}, queue::queue_next},
      {"queue_previous", Thread::main, {}, queue::queue_previous},
      {"queue_jump", Thread::main, {{"index", ArgType::usize}}, queue::queue_jump},
      {"queue_clear", Thread::main, {}, queue::queue_clear},

      // ── media library: tags and artwork ──
      {"get_track_info", Thread::pool, {{"path", ArgType::string}},
       [](Call& c) {
         return commands::ok(tags::get_track_info(commands::arg<std::string>(c, "path"), playlist_title(c)));
       }},
      {"get_artwork", Thread::pool, {{"path", ArgType::string}, {"online", ArgType::boolean}},
       [](Call& c) {
         return commands::ok(artwork::get_artwork(commands::arg<std::string>(c, "path"),
                                                  commands::arg<bool>(c, "online"), playlist_title(c)));
       }},

      // ── audio output and meters ──
      {"reset_meters", Thread::main, {}, [](Call& c) {
         c.app.meter_hub->reset_all();
         return commands::ok();
       }},
      // Device work runs on the blocking pool; reconfigurations go through route_audio.
      {"list_audio_devices", Thread::pool, {{"host", ArgType::string, true}}, [](Call& c) {
         auto filter = commands::opt_arg<std::string>(c, "host");
         nlohmann::json out = nlohmann::json::array();
         for (const auto& d : audio_output::list_audio_devices(c.app.engine->host(), filter))
           out.push_back(nlohmann::json(audio_output::to_json(d)));
         return commands::ok(std::move(out));
       }},
      {"configure_audio", Thread::pool, {target_config_arg("config")}, [](Call& c) {
         auto config = *audio_output::read_target_config(c.args.at("config"));
         auto& engine = *c.app.engine;
         return from_expected(audio_output::route_audio(engine, c.app.loop, config.host,
                                                        [&engine, config] { return engine.switch_config(config); }));
       }},
      {"set_audio_device", Thread::pool, {{"deviceId", ArgType::string}}, [](Call& c) {
         auto device = commands::arg<std::string>(c, "deviceId");
         auto& engine = *c.app.engine;
         return from_expected(audio_output::route_audio(engine, c.app.loop, std::nullopt,
                                                        [&engine, device] { return engine.switch_device(device); }));
       }},
      {"get_audio_config", Thread::main, {}, [](Call& c) {
         return commands::ok(nlohmann::json(audio_output::to_json(c.app.engine->get_current_config())));
       }},
  };
  // ── main window, full screen, file dialog, web addresses ──
  for (auto& row : main_window::commands()) table.push_back(std::move(row));
  return table;
}

}  // namespace app
