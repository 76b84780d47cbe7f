/*
 * Answers the play queue's questions from the preferences and the settings file, and turns its
 * notices into events through an atomic sink pointer that stays null until attach.
 */
#include "app/queue_host.hpp"

#include "commands/event_names.hpp"
#include "settings/config.hpp"
#include "settings/player_prefs.hpp"

namespace app {

void AppQueueHost::attach(EventSink& events) {
  EventSink* none = nullptr;
  events_.compare_exchange_strong(none, &events);
}

bool AppQueueHost::looping() { return prefs_.looping(); }

std::string AppQueueHost::default_aspect() {
  // Loaded anew on each call; a document that is no object, or a value such as 5, gives "auto".
  const auto settings = config::load();
  if (settings.is_object()) {
    auto it = settings.find("defaultAspectRatio");
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return "auto";
}

void AppQueueHost::list_changed(const queue::QueueView& view) {
  if (auto* events = events_.load()) events->emit(events::kQueue, queue::to_json(view));
}

void AppQueueHost::entry_started() {
  if (auto* events = events_.load()) events->emit(events::kLevelsReset, nullptr);
}

}  // namespace app

