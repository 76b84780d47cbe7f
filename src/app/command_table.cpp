// The command table. One row per command of the page, in the contract's order: name, thread,
// argument schema and the named handler of the room that owns the behaviour. Arguments are
// checked against the row before the handler runs, so a handler reads them without further
// checks. A deferred row (handler left empty) answers later through its responder; a pool
// row runs on the worker pool. Handlers take whatever locks they need themselves.

#include "app/app.hpp"
#include "audio/audio_commands.hpp"
#include "control/player_commands.hpp"
#include "control/window_commands.hpp"
#include "media/queue_commands.hpp"
#include "media/track_commands.hpp"
#include "remote/remote_commands.hpp"
#include "remote/ws_api/ws_commands.hpp"
#include "settings/settings_commands.hpp"
#include "streams/monitor/play_stream.hpp"
#include "streams/stream_commands.hpp"
#include "update/update_commands.hpp"

namespace app {

using commands::Arg;
using commands::ArgType;
using commands::Call;
using commands::Command;
using commands::Reply;
using commands::Thread;

namespace {

// Answers with kVersion, the form that is shown and compared, and not kVersionLong, which
// build_description uses. The Call goes unread because the row declares no arguments; the
// parameter is there to give the function the shape of a handler.
Reply app_version(Call&) { return commands::ok(kVersion); }

}  // namespace

// Building the table only names functions and checks and touches no shared object. run() calls it
// once, after create_shared_objects, and moves the result to the framework inside the hooks.
// Commands start only after the set-up hook has run, so what setup() creates, such as
// player_control, is in place before a handler can need it. A new command needs its row here,
// placed where the contract lists it.
std::vector<Command> command_table() {
  namespace pc = player_commands;
  // Record arguments are built ahead of the table to keep their rows short; each of these locals
  // serves one row, this one choose_file. The fields go by position, so the false must be written
  // out to reach the type name and the check function behind it.
  const Arg labels{"labels", ArgType::record, false, "FileDialogLabels", main_window::check_labels};
  // Used by send_feedback; the check comes from the same namespace as the handler, so the two can
  // change together.
  const Arg feedback_payload{"payload", ArgType::record, false, "FeedbackPayload", update::check_feedback_payload};
  // Used by configure_audio. The neighbouring set_audio_device takes a plain string and needs no
  // record check.
  const Arg target_config{"config", ArgType::record, false, "AudioTargetConfig", audio_output::check_target_config};
  // Four rows have an argument called "settings", each with its own schema: this one for
  // set_remote_settings, osc_settings below, an inline record for set_ws_settings, and
  // ArgType::any for save_settings, which names no check at all. Swapping two of them would put
  // the wrong check before a handler.
  const Arg remote_settings{"settings", ArgType::record, false, "RemoteSettings", remote_access::check_remote_settings_arg};
  // Used by set_osc_settings, which is a pool row, while set_remote_settings with the record above
  // is a main row.
  const Arg osc_settings{"settings", ArgType::record, false, "OscSettings", osc::check_osc_settings_arg};
  namespace discovery = aoip::ip::discovery;
  // Used by stream_list, the one stream row that takes a record; play_stream takes a string id and
  // two u16 values.
  const Arg protocol{"protocol", ArgType::record, false, "Protocol", discovery::check_protocol};
  // Most rows have four entries, ending in the handler. In show_main_window, set_fullscreen and
  // toggle_fullscreen a {} fills the handler's place and the function comes fifth, which makes
  // them the deferred rows; dropping that {} would shift the function into the wrong place. Main
  // rows share their thread with the event loop, so a handler that blocks there holds up the
  // window as well; check the handler before moving a row from pool to main. A getter and its
  // setter may differ: get_osc_settings is a main row, set_osc_settings a pool row.
  return {
      // ── application shell and settings ──
      {"show_main_window", Thread::main, {}, {}, main_window::show_main_window},
      {"is_fullscreen", Thread::main, {}, main_window::is_fullscreen},
      {"set_fullscreen", Thread::main, {{"fullscreen", ArgType::boolean}}, {}, main_window::set_fullscreen},
      {"toggle_fullscreen", Thread::main, {}, {}, main_window::toggle_fullscreen},
      {"get_startup_file", Thread::main, {}, main_window::get_startup_file},
      {"open_url", Thread::main, {{"url", ArgType::string}}, main_window::open_url},
      {"choose_file", Thread::pool, {labels}, main_window::choose_file},
      {"app_version", Thread::main, {}, app_version},
      {"load_settings", Thread::main, {}, config::load_settings},
      {"save_settings", Thread::main, {{"settings", ArgType::any}}, config::save_settings},

      // ── playback: transport and status ──
      {"play_media", Thread::main, {}, pc::play_media},
      {"pause_media", Thread::main, {}, pc::pause_media},
      {"stop_media", Thread::main, {}, pc::stop_media},
      {"step_frame", Thread::main, {}, pc::step_frame},
      {"seek_media", Thread::main, {{"timeMs", ArgType::i64}}, pc::seek_media},
      {"seek_position", Thread::main, {{"pos", ArgType::number}}, pc::seek_position},
      {"set_playback_rate", Thread::main, {{"rate", ArgType::number}}, pc::set_playback_rate},
      {"set_aspect_ratio", Thread::main, {{"aspect", ArgType::string}}, pc::set_aspect_ratio},
      {"set_audio_track", Thread::main, {{"id", ArgType::i32}}, pc::set_audio_track},
      {"set_subtitle_track", Thread::main, {{"id", ArgType::i32}}, pc::set_subtitle_track},
      {"get_player_status", Thread::main, {}, pc::get_player_status},
      {"set_volume", Thread::main, {{"vol", ArgType::u32}}, pc::set_volume},
      {"set_mute", Thread::main, {{"mute", ArgType::boolean}}, pc::set_mute},
      {"set_loop", Thread::main, {{"on", ArgType::boolean}}, pc::set_loop},
      {"update_video_bounds", Thread::main,
       {{"x", ArgType::i32}, {"y", ArgType::i32}, {"w", ArgType::i32}, {"h", ArgType::i32}, {"visible", ArgType::boolean}},
       pc::update_video_bounds},

      // ── audio output and meters ──
      {"reset_meters", Thread::main, {}, audio_output::reset_meters},
      {"list_audio_devices", Thread::pool, {{"host", ArgType::string, true}}, audio_output::list_audio_devices},
      {"configure_audio", Thread::pool, {target_config}, audio_output::configure_audio},
      {"set_audio_device", Thread::pool, {{"deviceId", ArgType::string}}, audio_output::set_audio_device},
      {"get_audio_config", Thread::main, {}, audio_output::get_audio_config},

      // ── media library: the play queue, tags and artwork ──
      {"load_media", Thread::main, {{"path", ArgType::string}, {"autoplay", ArgType::boolean}}, queue::load_media},
      {"get_queue", Thread::main, {}, queue::get_queue},
      {"queue_next", Thread::main, {}, queue::queue_next},
      {"queue_previous", Thread::main, {}, queue::queue_previous},
      {"queue_jump", Thread::main, {{"index", ArgType::usize}}, queue::queue_jump},
      {"queue_clear", Thread::main, {}, queue::queue_clear},
      {"get_artwork", Thread::pool, {{"path", ArgType::string}, {"online", ArgType::boolean}}, tags::get_artwork},
      {"get_track_info", Thread::pool, {{"path", ArgType::string}}, tags::get_track_info},

      // ── update and feedback ──
      {"check_update", Thread::pool, {}, update::check_update},
      {"run_update", Thread::pool, {{"url", ArgType::string}, {"sha256", ArgType::string}}, update::run_update},
      {"probe_url", Thread::pool, {{"url", ArgType::string}}, update::probe_url},
      {"send_feedback", Thread::pool, {feedback_payload}, update::send_feedback},
      {"machine_serial", Thread::main, {}, update::machine_serial},
      // ── remote control: the allowed senders and OSC ──
      {"get_remote_settings", Thread::main, {}, remote_access::get_remote_settings},
      {"set_remote_settings", Thread::main, {remote_settings}, remote_access::set_remote_settings},
      {"get_osc_settings", Thread::main, {}, osc::get_osc_settings},
      {"set_osc_settings", Thread::pool, {osc_settings}, osc::set_osc_settings},
      {"osc_status", Thread::main, {}, osc::osc_status},
      // ── remote control: the Control API ──
      {"get_ws_settings", Thread::main, {}, ws_api::get_ws_settings},
      {"set_ws_settings", Thread::pool, {{"settings", ArgType::record, false, "WsSettings", ws_api::check_settings_arg}},
       ws_api::set_ws_settings},
      {"ws_status", Thread::main, {}, ws_api::ws_status},
      // ── network audio streams ──
      {"stream_nics", Thread::main, {}, discovery::stream_nics},
      {"stream_mdns_available", Thread::main, {}, discovery::stream_mdns_available},
      {"stream_discovery_start", Thread::main, {}, discovery::stream_discovery_start},
      {"stream_list", Thread::main, {protocol}, discovery::stream_list},
      {"play_stream", Thread::main, {{"id", ArgType::string}, {"left", ArgType::u16}, {"right", ArgType::u16}},
       aoip::monitor::play_stream},
      {"stream_probe_local_network", Thread::main, {}, discovery::stream_probe_local_network},
  };
}

}  // namespace app
