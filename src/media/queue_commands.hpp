#pragma once
// The six queue commands of the command table (main thread, one at a time).

#include "commands/registry.hpp"
#include "media/queue.hpp"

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
