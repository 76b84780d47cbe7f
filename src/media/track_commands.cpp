#include "media/track_commands.hpp"

#include <string>
#include <string_view>

#include "commands/shared.hpp"
#include "media/artwork/embedded.hpp"
#include "media/queue.hpp"
#include "media/tags.hpp"

namespace tags {
namespace {

// The play queue's playlist_title gives the title and artist hint of a playlist entry;
// without a play queue no hint is given.
PlaylistTitle playlist_title(commands::Call& c) {
  queue::PlayQueue* q = c.app.queue;
  if (!q) return {};
  return [q](std::string_view location) { return q->playlist_title(location); };
}

}  // namespace

commands::Reply get_track_info(commands::Call& c) {
  return commands::ok(tags::get_track_info(commands::arg<std::string>(c, "path"), playlist_title(c)));
}

commands::Reply get_artwork(commands::Call& c) {
  return commands::ok(
      artwork::get_artwork(commands::arg<std::string>(c, "path"), commands::arg<bool>(c, "online"), playlist_title(c)));
}

}  // namespace tags
