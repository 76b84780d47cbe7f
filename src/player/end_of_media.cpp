/*
 * Each status pass reduces the player's facts to a verdict, has the tracker compare it with the
 * pass before, and acts on it only when the tracker says so. The last step takes the player lock
 * itself, so it is called without it.
 */
#include "player/end_of_media.hpp"

#include <mutex>

#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "player/status.hpp"
#include "player/vlc.hpp"

namespace status {

Verdict judge(const vlc::PlaybackFacts& f) {
  Verdict v;
  v.generation = f.generation;
  v.ended = f.has_media_player && f.state == vlc::kStateEnded;
  if (f.has_stream_target) {
    v.failed = f.has_session && f.session_failed;
  } else if (f.has_media_player) {
    if (f.state == vlc::kStateError) v.failed = true;
    else if (f.state == vlc::kStateEnded && !f.reached_playing) v.failed = f.length_ms <= 0;
  }
  return v;
}

bool EndTracker::decide(const Verdict& v) {
  // Within one generation only a change from false to true counts: ended on two passes in a row
  // acts once. A new generation acts even if the flag was already set by the playback before.
  bool act = v.generation == seen_generation ? (v.ended && !was_ended) || (v.failed && !was_failed)
                                             : v.ended || v.failed;
  seen_generation = v.generation;
  was_ended = v.ended;
  was_failed = v.failed;
  return act;
}

void act_on_end(const Verdict& verdict, vlc::VlcPlayer& player, app::EventSink& sink,
                const std::function<bool(bool failed)>& queue_on_finished, bool looping) {
  if (queue_on_finished(verdict.failed)) return;
  if (verdict.failed) {
    FailedPayload failed;
    {
      std::lock_guard lock(player.lock);
      failed = {player.current_file(), player.is_live()};
    }
    try {
      sink.emit(events::kFailed, to_json(failed));
    } catch (...) {
    }
  } else if (looping) {
    std::lock_guard lock(player.lock);
    player.play();
  }
}

}  // namespace status
