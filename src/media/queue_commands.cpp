/*
 * Adapts command calls to the play queue: each handler fetches the queue pointer, reads its
 * arguments, runs one queue method and wraps the result as a reply. A null queue is answered in
 * each handler, before anything is called on it.
 */
#include "media/queue_commands.hpp"

#include "commands/shared.hpp"

namespace queue {
namespace {

// The queue exists once the player does; until the start-up creates it the commands refuse.
PlayQueue* the_queue(commands::Call& call) { return call.app.queue; }
constexpr const char* kNoQueue = "the play queue is not available";

// Success carries no value; a failure carries the error as a JSON object, so the caller can tell
// the kinds apart.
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
  // Without a queue the answer has the same shape as an empty list.
  if (!q) return commands::ok(to_json(QueueView{}));
  return commands::ok(to_json(q->view()));
}

commands::Reply queue_next(commands::Call& call) {
  auto* q = the_queue(call);
  // False covers a missing queue, an empty list and a walk that started nothing.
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
