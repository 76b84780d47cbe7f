#pragma once
// The command play_stream {id, left, right}: the stream of the discovery store with that id,
// as a target for that channel pair, plays in the player in place of whatever played; the
// play queue is ended first. Main thread.

#include "commands/registry.hpp"

namespace aoip::monitor {

// Answers null, or a stream error object ({"kind": ...}). Nothing changes when the id is not
// in the store or the stream cannot be played; the queue is ended only after the target was
// made (AppControl's play_stream ends it and then starts the stream).
commands::Reply play_stream(commands::Call& call);

}  // namespace aoip::monitor
