#pragma once
// The play queue's host in the application: the Loop setting, the default aspect ratio from
// the settings file, and the queue's notices as the events "player:queue" and
// "levelmeter:reset".

#include <atomic>
#include <string>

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

