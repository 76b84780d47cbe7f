#include "media/queue_commands.hpp"

#include "app/app.hpp"
#include "settings/config.hpp"
#include "settings/player_prefs.hpp"

namespace app {

void AppQueueHost::attach(EventSink& events) {
  EventSink* none = nullptr;
  events_.compare_exchange_strong(none, &events);
}

bool AppQueueHost::looping() { return prefs_.looping(); }

std::string AppQueueHost::default_aspect() {
  const auto settings = config::load();
  if (settings.is_object()) {
    auto it = settings.find("defaultAspectRatio");
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return "auto";
}

void AppQueueHost::list_changed(const queue::QueueView& view) {
  if (auto* events = events_.load()) events->emit("player:queue", queue::to_json(view));
}

void AppQueueHost::entry_started() {
  if (auto* events = events_.load()) events->emit("levelmeter:reset", nullptr);
}

}  // namespace app

namespace queue {
namespace {

// The queue exists once the player does; until the start-up creates it the commands refuse.
PlayQueue* the_queue(commands::Call& call) { return call.app.queue; }
constexpr const char* kNoQueue = "the play queue is not available";

commands::Reply from_open(const OpenResult& r) {
  if (!r) return commands::fail(r.error().to_json());
  return commands::ok();
}

}  // namespace

commands::Reply load_media(commands::Call& call) {
  auto* q = the_queue(call);
  if (!q) return commands::fail(kNoQueue);
  return from_open(q->open(commands::arg<std::string>(call, "path"), commands::arg<bool>(call, "autoplay")));
}

commands::Reply get_queue(commands::Call& call) {
  auto* q = the_queue(call);
  if (!q) return commands::ok(to_json(QueueView{}));
  return commands::ok(to_json(q->view()));
}

commands::Reply queue_next(commands::Call& call) {
  auto* q = the_queue(call);
  return commands::ok(q ? q->step(true) : false);
}

commands::Reply queue_previous(commands::Call& call) {
  auto* q = the_queue(call);
  return commands::ok(q ? q->step(false) : false);
}

commands::Reply queue_jump(commands::Call& call) {
  auto* q = the_queue(call);
  if (!q) return commands::fail(OpenError::nothing_playable().to_json());
  return from_open(q->jump(commands::arg<std::size_t>(call, "index")));
}

commands::Reply queue_clear(commands::Call& call) {
  if (auto* q = the_queue(call)) q->clear();
  return commands::ok();
}

}  // namespace queue
