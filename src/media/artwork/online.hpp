#pragma once
// The online cover lookup: the iTunes Search service (album, then song), then MusicBrainz
// (release, then recording) whose release ids lead to pictures in the Cover Art Archive.
// Answers are remembered until the program ends, nothing is asked for a minute after the
// network failed, MusicBrainz requests keep their distance across all lookups, and a lookup
// gives up as soon as the request it serves has been overtaken.
//
// Locks: the answer cache, the offline window and the MusicBrainz pacer each have their own
// mutex; none is held together with another. The pacer's mutex is held across the pacing
// wait, which serializes MusicBrainz requests of concurrent lookups.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/artwork/found.hpp"
#include "media/artwork/names.hpp"
#include "media/tags.hpp"

namespace artwork::online {

using Cancelled = std::function<bool()>;

// The most one lookup may take, all its requests and waits together; past it, the lookup
// ends as after a network failure.
inline constexpr std::chrono::seconds kLookupDeadline{30};

// Monotonic time for the waits and windows of a second or more; tests put in their own.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
  static const Clock& steady();
};

// Where the lookup asks, and how it presents itself. `live()` gives the shipped values; tests
// build their own (their stand-in servers, their CA, their clock).
struct Endpoints {
  std::string itunes;             // base addresses, https, no trailing "/"
  std::string musicbrainz;
  std::string cover_art_archive;
  std::chrono::nanoseconds mb_spacing = std::chrono::milliseconds(1100);
  std::string web_address;        // the maker's web address, in the User-Agent
  std::optional<std::filesystem::path> ca_file;  // trust only this CA (tests)
  const Clock* clock = &Clock::steady();

  static Endpoints live();
  std::string user_agent() const;
};

// The answer cache and the offline window, one process-wide instance (MEMORY).
class Memory {
 public:
  static constexpr std::size_t kCapacity = 48;
  // The pictures kept, in bytes: a few of the largest a service may send, many typical ones.
  static constexpr std::size_t kCapacityBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds kOfflineWindow{60};

  // Replaces any pair with `key` and appends it as the newest; the oldest give way while
  // 48 pairs are kept or their pictures would pass kCapacityBytes.
  void put(const std::string& key, std::optional<Found> picture);
  void go_offline(Clock::time_point now);
  // True while the offline window is open; a window that has passed is cleared.
  bool offline(Clock::time_point now);
  // Nullopt: not remembered; a remembered clean miss is an inner nullopt.
  std::optional<std::optional<Found>> recall(const std::string& key);
  std::size_t size();
  std::size_t bytes();  // of the pictures kept

 private:
  std::mutex offline_mutex_;
  std::optional<Clock::time_point> offline_until_;
  std::mutex answers_mutex_;
  std::deque<std::pair<std::string, std::optional<Found>>> answers_;  // oldest first
  std::size_t bytes_ = 0;                                              // of answers_' pictures
};

// The moment the last MusicBrainz request was allowed to start (MB_PACER).
struct MbPacer {
  std::mutex mutex;
  std::optional<Clock::time_point> last;
};

extern Memory& MEMORY;
extern MbPacer& MB_PACER;

// The whole lookup for one file's texts. Blocks for as long as its requests take.
std::optional<Found> find_with(const tags::Tags& tags, const Cancelled& cancelled, const Endpoints& endpoints,
                               MbPacer& pacer, Memory& memory);

// The cache key: "album|<album artist>|<album>" or "track|<artist>|<title>" (squashed).
std::string cache_key(const Query& query);

// Reply readers, exposed for tests and fuzzing. Each takes the parsed reply as it came.

// The best iTunes result for the names; its "artworkUrl100".
std::optional<std::string> pick_itunes(const nlohmann::json& value, std::string_view artist, std::string_view name,
                                       std::string_view name_key, const std::optional<std::string>& album);
// The ids of a MusicBrainz release search reply that match the album.
std::vector<std::string> release_ids(const nlohmann::json& value, std::string_view album);
// The release ids of a recording search reply: those on the query's album first.
std::vector<std::string> recording_release_ids(const nlohmann::json& value, std::string_view title,
                                               const std::optional<std::string>& album);
// The address up to its last "/" when the last segment reads like "100x100bb.jpg".
std::optional<std::string_view> apple_sized_base(std::string_view url);

}  // namespace artwork::online
