// The command table. One row per command of the page: name, thread, argument schema and
// handler. Arguments are checked against the row before the handler runs, so a handler reads
// them without further checks. Rows are grouped by the subsystem that owns the behaviour.

#include "app/app.hpp"
#include "media/artwork/embedded.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "audio/audio_routing.hpp"
#include "settings/config.hpp"
#include "control/main_window.hpp"
#include "media/queue.hpp"
#include "media/queue_commands.hpp"
#include "settings/player_prefs.hpp"
#include "player/status.hpp"
#include "media/tags.hpp"
#include "player/video_view.hpp"
#include "player/vlc.hpp"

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

// Runs `f` on the player under the player lock; answers null. Nothing happens without a player.
template <class F>
Reply with_player(Call& c, F&& f) {
  if (auto* player = c.app.player) {
    std::lock_guard lock(player->lock);
    f(*player);
  }
  return commands::ok();
}

// The preferences hold the engine's volume and mute and the loop flag; answers null.
template <class F>
Reply with_prefs(Call& c, F&& f) {
  if (c.app.prefs) f(*c.app.prefs);
  return commands::ok();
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

      // ── playback: transport and status ──
      {"play_media", Thread::main, {}, [](Call& c) { return with_player(c, [](vlc::VlcPlayer& p) { p.play(); }); }},
      {"pause_media", Thread::main, {},
       [](Call& c) { return with_player(c, [](vlc::VlcPlayer& p) { p.pause_media(); }); }},
      {"stop_media", Thread::main, {}, [](Call& c) { return with_player(c, [](vlc::VlcPlayer& p) { p.stop(); }); }},
      {"step_frame", Thread::main, {},
       [](Call& c) { return with_player(c, [](vlc::VlcPlayer& p) { p.step_frame(); }); }},
      {"seek_media", Thread::main, {{"timeMs", ArgType::i64}}, [](Call& c) {
         auto t = commands::arg<std::int64_t>(c, "timeMs");
         return with_player(c, [t](vlc::VlcPlayer& p) { p.seek_time(t); });
       }},
      {"seek_position", Thread::main, {{"pos", ArgType::number}}, [](Call& c) {
         auto pos = static_cast<float>(commands::arg<double>(c, "pos"));
         return with_player(c, [pos](vlc::VlcPlayer& p) { p.seek_position(pos); });
       }},
      {"set_playback_rate", Thread::main, {{"rate", ArgType::number}}, [](Call& c) {
         auto rate = static_cast<float>(commands::arg<double>(c, "rate"));
         return with_player(c, [rate](vlc::VlcPlayer& p) { p.set_rate(rate); });
       }},
      {"set_aspect_ratio", Thread::main, {{"aspect", ArgType::string}}, [](Call& c) {
         auto aspect = commands::arg<std::string>(c, "aspect");
         return with_player(c, [&aspect](vlc::VlcPlayer& p) { p.set_aspect_ratio(aspect); });
       }},
      {"set_audio_track", Thread::main, {{"id", ArgType::i32}}, [](Call& c) {
         auto id = commands::arg<std::int32_t>(c, "id");
         return with_player(c, [id](vlc::VlcPlayer& p) { p.set_audio_track(id); });
       }},
      {"set_subtitle_track", Thread::main, {{"id", ArgType::i32}}, [](Call& c) {
         auto id = commands::arg<std::int32_t>(c, "id");
         return with_player(c, [id](vlc::VlcPlayer& p) { p.set_subtitle_track(id); });
       }},
      {"get_player_status", Thread::main, {}, [](Call& c) {
         if (!c.app.player) return commands::ok(nullptr);
         auto payload = status::read_status(*c.app.player, status::queue_link(c.app.queue), c.app.prefs);
         return commands::ok(nlohmann::json(status::to_json(payload)));
       }},
      {"set_volume", Thread::main, {{"vol", ArgType::u32}}, [](Call& c) {
         auto vol = commands::arg<std::uint32_t>(c, "vol");
         return with_prefs(c, [vol](player_prefs::PlayerPrefs& p) { p.set_volume(std::min<std::uint32_t>(vol, 100)); });
       }},
      {"set_mute", Thread::main, {{"mute", ArgType::boolean}}, [](Call& c) {
         auto mute = commands::arg<bool>(c, "mute");
         return with_prefs(c, [mute](player_prefs::PlayerPrefs& p) { p.set_muted(mute); });
       }},
      {"set_loop", Thread::main, {{"on", ArgType::boolean}}, [](Call& c) {
         auto on = commands::arg<bool>(c, "on");
         return with_prefs(c, [on](player_prefs::PlayerPrefs& p) { p.set_loop(on); });
       }},
      {"update_video_bounds", Thread::main,
       {{"x", ArgType::i32}, {"y", ArgType::i32}, {"w", ArgType::i32}, {"h", ArgType::i32}, {"visible", ArgType::boolean}},
       video_view::update_video_bounds},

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
