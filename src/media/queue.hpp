#pragma once
// The play queue: the one way media is opened into the player. A single item (file, address,
// udp:// address) goes to the player at once; an M3U/M3U8 playlist is kept and played entry
// after entry, skipping and flagging entries that cannot be played.
//
// Locks: the queue's state lock, then the player lock, never the other way round. The queue
// calls its host's looping() with the state lock held and default_aspect() with the state
// lock and the player lock held; list_changed() and entry_started() only after the state
// lock is released, entry_started() first. One queue exists per process; it is shared by
// reference and never destroyed.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/playlist.hpp"
#include "media/queue_player.hpp"

namespace queue {

// One row of the queue as the interface sees it.
struct ItemView {
  std::string title;
  std::string location;
  std::optional<double> duration;
  bool unavailable = false;

  friend bool operator==(const ItemView&, const ItemView&) = default;
};

struct QueueView {
  std::string name;
  std::string source;
  std::vector<ItemView> items;

  friend bool operator==(const QueueView&, const QueueView&) = default;
};

// {"title", "location", "duration" (number or null), "unavailable"} and {"name", "source", "items"}.
nlohmann::ordered_json to_json(const ItemView& item);
nlohmann::ordered_json to_json(const QueueView& view);

// What the queue asks of the application; implemented by app::AppQueueHost. Called on the
// thread that drives the queue: the main thread (commands), the status publisher
// (on_finished) or a worker (the second-start hand-over). None of them may block for long.
class QueueHost {
 public:
  virtual ~QueueHost() = default;
  // Whether the list wraps around (the Loop setting). State lock held: must not call the queue.
  virtual bool looping() = 0;
  // The aspect ratio to apply before an entry starts. State lock and player lock held; may
  // read the settings file.
  virtual std::string default_aspect() = 0;
  // The list or its flags changed. No queue lock held; the view was built under it.
  virtual void list_changed(const QueueView& view) = 0;
  // An entry was started by moving through the list. No queue lock held.
  virtual void entry_started() = 0;
};

// Why an open, a jump or a single load failed.
struct OpenError {
  enum class Kind { unreadable, too_large, too_many, empty, nothing_playable, bad_address, receive, engine };
  Kind kind;
  std::string message;  // unreadable, bad_address, receive, engine

  static OpenError nothing_playable() { return {Kind::nothing_playable, {}}; }
  // {"kind": "tooLarge", "limitMb": 16}, {"kind": "engine", "message": "..."}, {"kind": "empty"}.
  nlohmann::json to_json() const;
  // The form used in log lines: TooLarge { limit_mb: 16 }, Engine { message: "..." }, Empty.
  std::string diagnostic() const;

  friend bool operator==(const OpenError&, const OpenError&) = default;
};

using OpenResult = std::expected<void, OpenError>;

// The loaded list. No entries means no list (a single item may be playing).
struct State {
  std::string name;
  std::string source;  // the path or address given to open(), unchanged
  std::vector<playlist::Entry> entries;
  std::vector<bool> unavailable;  // one flag per entry
  std::size_t current = 0;        // the entry that started last

  QueueView view() const;
  std::size_t flag_count() const;
};

// The status publisher's view: current index (none without entries) and entry count.
struct Position {
  std::optional<std::size_t> index;
  std::size_t length = 0;
};

class PlayQueue {
 public:
  PlayQueue(std::mutex& player_lock, Player& player, QueueHost& host);
  PlayQueue(const PlayQueue&) = delete;
  PlayQueue& operator=(const PlayQueue&) = delete;

  // Opens a single item, an HLS file as one item, or a playlist (starting its first
  // playable entry). A playlist error leaves the queue as it was.
  OpenResult open(const std::string& path, bool autoplay);
  // The player finished (or failed) one playback. True when a list is loaded: the queue has
  // then handled the end, whether or not another entry started.
  bool on_finished(bool failed);
  // Next (forward, wrapping only with Loop) or previous entry; whether an entry started.
  // Back at the first entry rewinds it and answers true without any notice.
  bool step(bool forward);
  // Clears the entry's flag and tries it; nothing_playable for an index outside the list.
  OpenResult jump(std::size_t index);
  // Forgets the list (the player is not touched); notifies only when a list was loaded.
  void clear();
  QueueView view();
  Position position();
  // The title of the entry at this location (the current one first), when it is more than
  // its display name.
  std::optional<std::string> playlist_title(std::string_view location);
  // Hands one item to the player under the player lock; a udp:// address (white space
  // around it ignored) has its grammar checked first and is refused before the player sees it.
  OpenResult load_single(const std::string& location, bool autoplay);

 private:
  struct Notice {
    bool started = false;
    std::optional<QueueView> view;
  };
  // State lock held by the caller.
  OpenResult try_start(const std::vector<std::size_t>& order, bool autoplay);
  std::vector<std::size_t> forward_order();
  void notify(const Notice& notice);

  std::mutex& player_lock_;
  Player& player_;
  QueueHost& host_;
  std::mutex state_lock_;
  State state_;
};

}  // namespace queue
