/*
 * Turns one path or address into playback: open() either drops the list and hands a single item to
 * load_single(), or stores a parsed playlist and lets try_start() find the first entry that loads.
 * The finished, next, previous and jump requests reuse try_start() with other orders of indexes.
 * Changes to state_ happen under state_lock_; the view for the interface is built under that lock
 * too, and sent to the host after its release. The conversions at the top turn views and errors
 * into JSON and log text.
 */
#include "media/queue.hpp"

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "media/media_location.hpp"
#include "net/udp_url.hpp"

namespace queue {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get("queue");
  return log;
}

// Only the unreadable message is carried over; the limits are filled in from playlist's constants
// when the error is written out.
OpenError from_load_error(const playlist::LoadError& e) {
  using K = playlist::LoadError::Kind;
  switch (e.kind) {
    case K::unreadable: return {OpenError::Kind::unreadable, e.message};
    case K::too_large: return {OpenError::Kind::too_large, {}};
    case K::too_many: return {OpenError::Kind::too_many, {}};
    case K::empty: return {OpenError::Kind::empty, {}};
  }
  return {OpenError::Kind::empty, {}};
}

// The list's name when it has no #PLAYLIST: line: the display name up to its last ".".
std::string file_stem(const std::string& name) {
  // "mix.live.m3u" gives "mix.live"; ".m3u" stays whole, since cutting at its first character
  // would leave an empty name.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

}  // namespace

nlohmann::ordered_json to_json(const ItemView& item) {
  return {{"title", item.title},
          {"location", item.location},
          {"duration", item.duration ? nlohmann::ordered_json(*item.duration) : nlohmann::ordered_json(nullptr)},
          {"unavailable", item.unavailable}};
}

nlohmann::ordered_json to_json(const QueueView& view) {
  auto items = nlohmann::ordered_json::array();
  for (const auto& item : view.items) items.push_back(to_json(item));
  return {{"name", view.name}, {"source", view.source}, {"items", std::move(items)}};
}

nlohmann::json OpenError::to_json() const {
  switch (kind) {
    case Kind::unreadable: return {{"kind", "unreadable"}, {"message", message}};
    case Kind::too_large: return {{"kind", "tooLarge"}, {"limitMb", playlist::kMaxMb}};
    case Kind::too_many: return {{"kind", "tooMany"}, {"limit", playlist::kMaxEntries}};
    case Kind::empty: return {{"kind", "empty"}};
    case Kind::nothing_playable: return {{"kind", "nothingPlayable"}};
    case Kind::bad_address: return {{"kind", "badAddress"}, {"message", message}};
    case Kind::receive: return {{"kind", "receive"}, {"message", message}};
    case Kind::engine: return {{"kind", "engine"}, {"message", message}};
  }
  // Reached only with a value outside the enumeration, as each enumerator returns above.
  return {{"kind", "engine"}, {"message", message}};
}

std::string OpenError::diagnostic() const {
  switch (kind) {
    case Kind::unreadable: return fmt::format("Unreadable {{ message: {} }}", text::debug_quoted(message));
    case Kind::too_large: return fmt::format("TooLarge {{ limit_mb: {} }}", playlist::kMaxMb);
    case Kind::too_many: return fmt::format("TooMany {{ limit: {} }}", playlist::kMaxEntries);
    case Kind::empty: return "Empty";
    case Kind::nothing_playable: return "NothingPlayable";
    case Kind::bad_address: return fmt::format("BadAddress {{ message: {} }}", text::debug_quoted(message));
    case Kind::receive: return fmt::format("Receive {{ message: {} }}", text::debug_quoted(message));
    case Kind::engine: return fmt::format("Engine {{ message: {} }}", text::debug_quoted(message));
  }
  return "Engine";
}

QueueView State::view() const {
  QueueView v{name, source, {}};
  v.items.reserve(entries.size());
  // entries and unavailable run in parallel: whoever replaces one must resize the other, or this
  // index goes out of range.
  for (std::size_t i = 0; i < entries.size(); ++i)
    v.items.push_back({entries[i].title, entries[i].location, entries[i].duration, unavailable[i]});
  return v;
}

std::size_t State::flag_count() const {
  std::size_t n = 0;
  for (bool f : unavailable) n += f;
  return n;
}

PlayQueue::PlayQueue(std::mutex& player_lock, Player& player, QueueHost& host)
    : player_lock_(player_lock), player_(player), host_(host) {}

void PlayQueue::notify(const Notice& notice) {
  if (notice.started) host_.entry_started();
  if (notice.view) host_.list_changed(*notice.view);
}

OpenResult PlayQueue::open(const std::string& path, bool autoplay) {
  if (!playlist::is_playlist_path(path)) {
    // The list goes before the load, so it is forgotten even when the single item then fails.
    clear();
    return load_single(path, autoplay);
  }
  auto outcome = playlist::load(path);  // no lock held: this reads the file
  // Returns before state_ is touched, which is what keeps the old list after a playlist error.
  if (auto* error = std::get_if<playlist::LoadError>(&outcome)) return std::unexpected(from_load_error(*error));
  if (std::holds_alternative<playlist::NotAList>(outcome)) {
    clear();
    return load_single(path, autoplay);
  }
  auto& list = std::get<playlist::Playlist>(outcome);

  OpenResult result;
  QueueView view;
  {
    std::lock_guard lock(state_lock_);
    // Counted before the entries are moved out of the list below.
    const std::size_t n = list.entries.size();
    state_.name = list.name ? std::move(*list.name) : file_stem(media_location::display_name(path));
    state_.source = path;
    state_.entries = std::move(list.entries);
    state_.unavailable.assign(n, false);
    state_.current = 0;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    result = try_start(order, autoplay);
    // Built after try_start() so that it includes the flags set while looking for a playable
    // entry.
    view = state_.view();
  }
  // Sent even when nothing started: the list stays loaded with its entries flagged, and the caller
  // still gets the error.
  host_.list_changed(view);
  return result;
}

// Indexes to try after the current one. With five entries and current 2 the order is 3, 4, and
// with looping 3, 4, 0, 1, 2. The current entry comes last, so a looping list of one entry repeats
// itself.
std::vector<std::size_t> PlayQueue::forward_order() {
  const std::size_t n = state_.entries.size(), c = state_.current;
  std::vector<std::size_t> order;
  for (std::size_t i = c + 1; i < n; ++i) order.push_back(i);
  if (host_.looping())
    for (std::size_t i = 0; i <= c && i < n; ++i) order.push_back(i);
  return order;
}

// Tries the entries in the given order until one loads and makes that one current. Entries that
// fail on the way are flagged, so later walks pass over them; if none loads, current keeps its old
// value.
OpenResult PlayQueue::try_start(const std::vector<std::size_t>& order, bool autoplay) {
  for (std::size_t i : order) {
    if (state_.unavailable[i]) continue;
    const std::string location = state_.entries[i].location;
    // Only locations without a scheme are looked up on disk; a network address would never exist
    // as a file. The error_code overload keeps a file system error from throwing.
    if (location.find("://") == std::string::npos) {
      std::error_code ec;
      if (!std::filesystem::exists(location, ec)) {
        state_.unavailable[i] = true;  // a missing file is skipped silently
        continue;
      }
    }
    {
      // This scope must end before load_single(), which takes the same non-recursive mutex. The
      // ratio is set first because the player keeps it for the load that follows.
      std::lock_guard player(player_lock_);
      player_.set_aspect_ratio(host_.default_aspect());
    }
    auto loaded = load_single(location, autoplay);
    if (loaded) {
      state_.current = i;
      return {};
    }
    logger()->warn("queue: {} cannot be played: {}", location, loaded.error().diagnostic());
    state_.unavailable[i] = true;
  }
  return std::unexpected(OpenError::nothing_playable());
}

OpenResult PlayQueue::load_single(const std::string& location, bool autoplay) {
  const bool udp = udp_url::is_udp_url(location);
  if (udp) {
    // The grammar only: a name is looked up by the player's input thread, never here, since
    // the queue runs on the main thread and a name server may never answer.
    if (auto checked = udp_url::check_udp_url(location); !checked)
      return std::unexpected(OpenError{OpenError::Kind::bad_address, checked.error().message()});
  }
  // Default-constructed as success, then overwritten under the lock, so the error is converted
  // after the player is free again.
  std::expected<void, std::string> loaded;
  {
    std::lock_guard player(player_lock_);
    loaded = player_.load_file(location, autoplay);
  }
  if (!loaded)
    return std::unexpected(OpenError{udp ? OpenError::Kind::receive : OpenError::Kind::engine, loaded.error()});
  return {};
}

bool PlayQueue::on_finished(bool failed) {
  Notice notice;
  {
    std::lock_guard lock(state_lock_);
    if (state_.entries.empty()) return false;
    const std::size_t before = state_.flag_count();
    // Flagged before the walk so that try_start() passes over it. A looping list whose sole entry
    // fails gets the order 0, skips it and stops, where it would otherwise reload the same entry
    // again and again.
    if (failed) state_.unavailable[state_.current] = true;
    notice.started = try_start(forward_order(), true).has_value();
    // Flags are only set here, never cleared, so an equal count means the same flags and no view
    // is needed.
    if (state_.flag_count() != before) notice.view = state_.view();
  }
  notify(notice);
  return true;
}

bool PlayQueue::step(bool forward) {
  Notice notice;
  {
    std::unique_lock lock(state_lock_);
    if (state_.entries.empty()) return false;
    if (!forward && state_.current == 0) {
      // The rewind needs nothing from state_, so the state lock is not kept while the player may
      // block.
      lock.unlock();
      std::lock_guard player(player_lock_);
      // Comes before the rewind, which acts only on a loaded media: a stopped file has to be
      // reloaded first.
      player_.restart_if_finished();
      player_.rewind_to_start();
      return true;
    }
    const std::size_t before = state_.flag_count();
    std::vector<std::size_t> order;
    if (forward) {
      order = forward_order();
    } else {
      // Tests before decrementing, so the unsigned index never wraps: current 3 gives 2, 1, 0.
      // There is no wrap to the end, even with looping.
      for (std::size_t i = state_.current; i-- > 0;) order.push_back(i);
    }
    notice.started = try_start(order, true).has_value();
    if (state_.flag_count() != before) notice.view = state_.view();
  }
  notify(notice);
  return notice.started;
}

OpenResult PlayQueue::jump(std::size_t index) {
  Notice notice;
  OpenResult result;
  {
    std::lock_guard lock(state_lock_);
    if (index >= state_.entries.size()) return std::unexpected(OpenError::nothing_playable());
    // Counted before the flag is cleared. A flagged entry that fails again goes from 1 to 0 and
    // back to 1, so no view is sent; one that starts leaves 0 and the view goes out.
    const std::size_t before = state_.flag_count();
    state_.unavailable[index] = false;
    // The order holds this one index, so a failure does not move on to a neighbour.
    result = try_start({index}, true);
    notice.started = result.has_value();
    if (state_.flag_count() != before) notice.view = state_.view();
  }
  notify(notice);
  return result;
}

void PlayQueue::clear() {
  bool had_list;
  {
    std::lock_guard lock(state_lock_);
    had_list = !state_.entries.empty();
    state_ = State{};
  }
  // Called without the lock, so the host may ask the queue for its view from here.
  if (had_list) host_.list_changed(QueueView{});
}

QueueView PlayQueue::view() {
  std::lock_guard lock(state_lock_);
  return state_.view();
}

Position PlayQueue::position() {
  std::lock_guard lock(state_lock_);
  Position p;
  p.length = state_.entries.size();
  if (p.length > 0) p.index = state_.current;
  return p;
}

// The current entry is asked first because a list may hold one location twice with different
// titles; otherwise the first match in file order wins. The pointer refers into state_.entries, so
// the lock is held until the title is copied out.
std::optional<std::string> PlayQueue::playlist_title(std::string_view location) {
  std::lock_guard lock(state_lock_);
  const playlist::Entry* entry = nullptr;
  if (!state_.entries.empty() && state_.entries[state_.current].location == location) {
    entry = &state_.entries[state_.current];
  } else {
    for (const auto& e : state_.entries)
      if (e.location == location) {
        entry = &e;
        break;
      }
  }
  if (!entry || entry->title == media_location::display_name(entry->location)) return std::nullopt;
  return entry->title;
}

}  // namespace queue
