#pragma once
// The play queue's side of the application: AppQueueHost, which turns the queue's notices
// into the events "player:queue" and "levelmeter:reset", and the six queue commands of the
// command table (main thread, one at a time).

#include <atomic>
#include <string>

#include "commands/registry.hpp"
#include "commands/main_loop.hpp"
#include "media/queue.hpp"

namespace player_prefs {
class PlayerPrefs;
}

namespace app {

class AppQueueHost : public queue::QueueHost {
 public:
  explicit AppQueueHost(player_prefs::PlayerPrefs& prefs) : prefs_(prefs) {}

  // Fills the event slot once, during set-up; a later call leaves it as it is. Until then
  // list_changed and entry_started send nothing.
  void attach(EventSink& events);

  bool looping() override;                                 // the preferences' loop flag
  std::string default_aspect() override;                   // "defaultAspectRatio" of settings.json, else "auto"
  void list_changed(const queue::QueueView& view) override;  // "player:queue"
  void entry_started() override;                           // "levelmeter:reset" with null

 private:
  player_prefs::PlayerPrefs& prefs_;
  std::atomic<EventSink*> events_{nullptr};
};

}  // namespace app

namespace queue {

// Handlers of load_media {path, autoplay}, get_queue, queue_next, queue_previous,
// queue_jump {index} and queue_clear. Open errors answer the OpenError object.
commands::Reply load_media(commands::Call& call);
commands::Reply get_queue(commands::Call& call);
commands::Reply queue_next(commands::Call& call);
commands::Reply queue_previous(commands::Call& call);
commands::Reply queue_jump(commands::Call& call);
commands::Reply queue_clear(commands::Call& call);

}  // namespace queue
