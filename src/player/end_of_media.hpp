#pragma once
// The end-of-media policy of the status publisher: when a playback has ended or failed, and
// what follows. The publisher reads the player's facts under the player lock, judges them
// here with no lock held, and acts once per playback.

#include <cstdint>
#include <functional>

namespace app {
class EventSink;
}
namespace vlc {
class VlcPlayer;
struct PlaybackFacts;
}  // namespace vlc

namespace status {

struct Verdict {
  bool ended = false;
  bool failed = false;
  std::uint64_t generation = 0;
};

// Ended: LibVLC state 6. Failed: state 7; or state 6 never seen playing without a length; for
// a network stream, its session's failed flag.
Verdict judge(const vlc::PlaybackFacts& facts);

// Acts on an end or a failure once per playback: at the first status pass that sees it, and
// again only after a pass that did not.
struct EndTracker {
  std::uint64_t seen_generation = 0;
  bool was_ended = false;
  bool was_failed = false;
  // Whether to act on this verdict; remembers it either way.
  bool decide(const Verdict& verdict);
};

// Acts on an end or a failure: the play queue first (`queue_on_finished`, called with no lock
// held, true when a playlist handled it). Without a playlist a failure sends "player:failed"
// with the file and its live flag, and an ordinary end restarts the file when `looping`;
// otherwise the player stays ended. Takes the player lock for each step on the player.
void act_on_end(const Verdict& verdict, vlc::VlcPlayer& player, app::EventSink& sink,
                const std::function<bool(bool failed)>& queue_on_finished, bool looping);

}  // namespace status
