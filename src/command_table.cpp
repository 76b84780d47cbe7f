// The command table. One row per command of the page: name, thread, argument schema and
// handler. Arguments are checked against the row before the handler runs, so a handler reads
// them without further checks. Rows are grouped by the subsystem that owns the behaviour.

#include "app.hpp"
#include "artwork/embedded.hpp"
#include "config.hpp"
#include "queue.hpp"
#include "queue_commands.hpp"
#include "tags.hpp"

namespace app {

using commands::Arg;
using commands::ArgType;
using commands::Call;
using commands::Command;
using commands::Reply;
using commands::Thread;

namespace {

// Text errors travel as JSON strings.
template <class T>
Reply from_expected(const std::expected<T, std::string>& r) {
  if (!r) return commands::fail(r.error());
  if constexpr (std::is_void_v<T>) return commands::ok();
  else return commands::ok(*r);
}

// The play queue's playlist_title, which gives the title and artist hint of a playlist entry.
// Empty while the program has no play queue: no hint is given then.
tags::PlaylistTitle playlist_title(Call& c) {
  queue::PlayQueue* q = c.app.queue;
  if (!q) return {};
  return [q](std::string_view location) { return q->playlist_title(location); };
}

}  // namespace

std::vector<Command> command_table() {
  return {
      // ── application shell and settings ──
      {"app_version", Thread::main, {}, [](Call&) { return commands::ok(kVersion); }},
      {"load_settings", Thread::main, {}, [](Call&) { return commands::ok(config::load_settings()); }},
      {"save_settings", Thread::main, {{"settings", ArgType::any}},
       [](Call& c) { return from_expected(config::save_settings(c.args.at("settings"))); }},

      // ── media library: the play queue ──
      {"load_media", Thread::main, {{"path", ArgType::string}, {"autoplay", ArgType::boolean}}, queue::load_media},
      {"get_queue", Thread::main, {}, queue::get_queue},
      {"queue_next", Thread::main, {}, queue::queue_next},
      {"queue_previous", Thread::main, {}, queue::queue_previous},
      {"queue_jump", Thread::main, {{"index", ArgType::usize}}, queue::queue_jump},
      {"queue_clear", Thread::main, {}, queue::queue_clear},

      // ── media library: tags and artwork ──
      {"get_track_info", Thread::pool, {{"path", ArgType::string}},
       [](Call& c) {
         return commands::ok(tags::get_track_info(commands::arg<std::string>(c, "path"), playlist_title(c)));
       }},
      {"get_artwork", Thread::pool, {{"path", ArgType::string}, {"online", ArgType::boolean}},
       [](Call& c) {
         return commands::ok(artwork::get_artwork(commands::arg<std::string>(c, "path"),
                                                  commands::arg<bool>(c, "online"), playlist_title(c)));
       }},
  };
}

}  // namespace app
