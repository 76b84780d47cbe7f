#pragma once
// The status publisher, the back end's main loop: every 33 ms a meter snapshot goes into
// LiveFeed and out as "levelmeter:levels"; every third pass it also judges whether the
// playback ended or failed, hands an end to the play queue (or reports a failure, or restarts
// a looped file) and publishes the player status into LiveFeed and as "player:status". The
// levels and the status of one pass go out as one delivery (emit_together); when the pass
// acts on an end, its levels go out first, before anything the end sends.
//
// While nothing plays (stopped, paused, ended, nothing loaded) it stays quiet towards the
// page: an event whose payload equals the last one sent is not sent again, unless a command
// has been answered since (commands::ANSWERED), so that a guess the page made for it is
// corrected as it would be while playing. While something plays every pass sends. LiveFeed
// and the end-of-media work go on every pass either way.
//
// The thread takes its locks one at a time, never nested: the meter lock, LiveFeed's meter
// lock, the player lock, LiveFeed's status lock, the queue's state lock (and, in the push,
// LiveFeed's locks once more and the Control API's own). The end hand-over is
// called with no lock held.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/main_loop.hpp"
#include "player/end_of_media.hpp"
#include "player/live_feed.hpp"
#include "player/vlc.hpp"

namespace app {
struct App;
struct FullscreenFlag;
}  // namespace app
namespace audio_meter {
class LevelmeterHub;
struct MeterPayload;
}  // namespace audio_meter
namespace player_prefs {
class PlayerPrefs;
}
namespace queue {
class PlayQueue;
}

namespace status {

inline constexpr std::chrono::milliseconds kPassSleep{33};

// "player:status" and the reply of get_player_status.
struct StatusPayload {
  vlc::PlayerStatus status;
  bool is_looping = false;
  std::optional<std::uint64_t> queue_index;
  std::uint64_t queue_len = 0;
};
// The 20 keys in their fixed order.
nlohmann::ordered_json to_json(const StatusPayload& payload);

// "player:failed".
struct FailedPayload {
  std::string file_path;
  bool is_live = false;
};
nlohmann::ordered_json to_json(const FailedPayload& payload);

// ── queue hand-over ──

struct QueuePosition {
  std::optional<std::uint64_t> index;
  std::uint64_t length = 0;
};

// The play queue as the publisher and get_player_status see it. Until a queue is wired,
// there is no playlist: nothing handles an end and the queue is empty.
struct QueueLink {
  // The queue's on_finished: true when a playlist handled the end. No lock may be held.
  std::function<bool(bool failed)> on_finished = [](bool) { return false; };
  // Entries and current index, read under the queue's state lock.
  std::function<QueuePosition()> position = [] { return QueuePosition{}; };
};

// The link to the process's play queue; without one, nothing handles an end.
QueueLink queue_link(queue::PlayQueue* queue);

// get_player_status: the status under the player lock, then the queue, then the loop flag.
StatusPayload read_status(vlc::VlcPlayer& player, const QueueLink& queue, const player_prefs::PlayerPrefs* prefs);

// ── the publisher ──

struct PublisherParts {
  app::EventSink& events;
  audio_meter::LevelmeterHub& meter_hub;
  LiveFeed& live_feed;
  vlc::VlcPlayer& player;
  player_prefs::PlayerPrefs* prefs = nullptr;  // the loop flag; off without preferences
  app::FullscreenFlag* fullscreen = nullptr;
  QueueLink queue;
  // The Control API's push: LiveFeed's view as its reader takes it (the peaks since the
  // previous push); called on every status pass with no lock held, never waits on the
  // network. Empty: nothing is pushed.
  std::function<void(const PlayerView&)> push_view = {};
};

class Publisher {
 public:
  explicit Publisher(PublisherParts parts) : parts_(std::move(parts)) {}
  // One pass without the sleep: the meter work, and every third pass the status work.
  void run_pass();
  // Forever: sleep 33 ms, then a pass.
  [[noreturn]] void run_forever();

  std::uint64_t tick() const { return tick_; }

 private:
  // The last payload of one event sent to the page, and the answered-command count then.
  struct Sent {
    std::string payload;
    std::uint64_t answered = 0;
    bool any = false;
  };
  // The meter work; the levels to send, if they are due.
  std::optional<nlohmann::ordered_json> meter_pass(const audio_meter::MeterPayload& snapshot);
  // The status work, with the pass's levels sent together with the status (or before the
  // end is acted on, so that they never follow what the end sends).
  void status_pass(std::optional<nlohmann::ordered_json> levels);
  // Whether to send: not when nothing plays and the page already has this payload.
  bool due(const nlohmann::ordered_json& payload, Sent& sent);
  // The events of one pass, as one delivery.
  void send(std::initializer_list<app::EventSink::Event> events);

  PublisherParts parts_;
  std::uint64_t tick_ = 1;
  EndTracker tracker_;
  bool playing_ = false;  // as the last status pass saw it
  Sent levels_sent_;
  Sent status_sent_;
};

// Starts the publisher on a thread of its own that runs until the process ends. False when
// the thread could not be started.
bool start_publisher(PublisherParts parts);

}  // namespace status
