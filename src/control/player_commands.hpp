#pragma once
// The page's transport, status, level and picture commands. Each runs on the main thread,
// takes the player lock around the player's operation (the player never takes it itself),
// and does nothing without a player. The remote services will act through the same
// functions, so that each player operation has one implementation.

#include "commands/registry.hpp"

namespace player_commands {

commands::Reply play_media(commands::Call& call);
commands::Reply pause_media(commands::Call& call);
commands::Reply stop_media(commands::Call& call);
commands::Reply step_frame(commands::Call& call);
commands::Reply seek_media(commands::Call& call);          // {timeMs}
commands::Reply seek_position(commands::Call& call);       // {pos}
commands::Reply set_playback_rate(commands::Call& call);   // {rate}
commands::Reply set_aspect_ratio(commands::Call& call);    // {aspect}
commands::Reply set_audio_track(commands::Call& call);     // {id}
commands::Reply set_subtitle_track(commands::Call& call);  // {id}
commands::Reply get_player_status(commands::Call& call);   // StatusPayload, or null without a player

// The preferences hold the engine's volume and mute and the loop flag.
commands::Reply set_volume(commands::Call& call);  // {vol}, capped at 100
commands::Reply set_mute(commands::Call& call);    // {mute}
commands::Reply set_loop(commands::Call& call);    // {on}

// Device pixels ÷ the calling window's scale factor, posted to the main thread without
// waiting; answers null.
commands::Reply update_video_bounds(commands::Call& call);  // {x, y, w, h, visible}

}  // namespace player_commands
