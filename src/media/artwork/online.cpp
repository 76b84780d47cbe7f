/*
 * Runs one cover lookup from tags to picture and keeps what lookups have learned. find_with builds
 * a query, consults Memory, then asks iTunes and after it MusicBrainz, moving on while nothing has
 * been found. The outcome decides what Memory learns: a picture or a completed miss is stored
 * under cache_key, a failure opens the offline window, and an overtaken lookup without a picture
 * leaves no trace. Memory locks inside each of its methods, so no lock is held while requests run.
 */
#include "media/artwork/online.hpp"

#include <algorithm>
#include <expected>
#include <thread>

#include <fmt/format.h>

#include "base/version.hpp"
#include "media/artwork/lookup.hpp"

// The build may give its own addresses; these are the services' public ones.
#ifndef SORVANTA_ITUNES_BASE
#define SORVANTA_ITUNES_BASE "https://itunes.apple.com"
#endif
#ifndef SORVANTA_MUSICBRAINZ_BASE
#define SORVANTA_MUSICBRAINZ_BASE "https://musicbrainz.org"
#endif
#ifndef SORVANTA_COVER_ART_ARCHIVE_BASE
#define SORVANTA_COVER_ART_ARCHIVE_BASE "https://coverartarchive.org"
#endif
#ifndef SORVANTA_MAKER_WEB_ADDRESS
#define SORVANTA_MAKER_WEB_ADDRESS "https://www.quorvel.com"
#endif

namespace artwork::online {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

// Some("text") with quotes and backslashes escaped, or None.
std::string some_or_none(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace

const Clock& Clock::steady() {
  // Built on first use, which the language makes thread-safe, and alive for the pointers that
  // Endpoints keeps to it.
  static const SteadyClock clock;
  return clock;
}

Endpoints Endpoints::live() {
  Endpoints e;
  e.itunes = SORVANTA_ITUNES_BASE;
  e.musicbrainz = SORVANTA_MUSICBRAINZ_BASE;
  e.cover_art_archive = SORVANTA_COVER_ART_ARCHIVE_BASE;
  e.mb_spacing = std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000);
  e.web_address = SORVANTA_MAKER_WEB_ADDRESS;
  return e;
}

std::string Endpoints::user_agent() const { return fmt::format("Sorvanta-Player/{} ( {} )", version::kDotted, web_address); }

namespace {
// A remembered miss weighs nothing here but still takes one of the 48 places.
std::size_t picture_bytes(const std::optional<Found>& picture) { return picture ? picture->bytes.size() : 0; }
}  // namespace

void Memory::put(const std::string& key, std::optional<Found> picture) {
  std::lock_guard lock(answers_mutex_);
  // The old pair leaves first and its bytes are taken off, so replacing a picture does not count
  // it twice or push out others needlessly.
  std::erase_if(answers_, [&](const auto& pair) {
    if (pair.first != key) return false;
    bytes_ -= picture_bytes(pair.second);
    return true;
  });
  // Measured before the picture is moved into the deque below.
  const std::size_t incoming = picture_bytes(picture);
  // With 48 pairs kept, one goes and the new one makes 48 again. The empty test matters for a
  // picture above the limit, which would otherwise drive the loop to front() on an empty deque.
  while (!answers_.empty() && (answers_.size() >= kCapacity || bytes_ + incoming > kCapacityBytes)) {
    bytes_ -= picture_bytes(answers_.front().second);
    answers_.pop_front();
  }
  if (incoming > kCapacityBytes) return;  // never kept, whatever gave way
  bytes_ += incoming;
  answers_.emplace_back(key, std::move(picture));
}

std::size_t Memory::bytes() {
  std::lock_guard lock(answers_mutex_);
  return bytes_;
}

void Memory::go_offline(Clock::time_point now) {
  std::lock_guard lock(offline_mutex_);
  offline_until_ = now + kOfflineWindow;
}

bool Memory::offline(Clock::time_point now) {
  std::lock_guard lock(offline_mutex_);
  if (!offline_until_) return false;
  // A window that ends exactly now counts as passed.
  if (*offline_until_ > now) return true;
  offline_until_.reset();
  return false;
}

// Hands out a copy made under the lock, so the caller holds nothing that a later put could remove.
// Reading does not renew a pair's age.
std::optional<std::optional<Found>> Memory::recall(const std::string& key) {
  std::lock_guard lock(answers_mutex_);
  for (const auto& [k, picture] : answers_)
    if (k == key) return picture;
  return std::nullopt;
}

std::size_t Memory::size() {
  std::lock_guard lock(answers_mutex_);
  return answers_.size();
}

// Neither object is ever deleted, so a thread still running while the program exits can go on
// using them.
Memory& MEMORY = *new Memory;
MbPacer& MB_PACER = *new MbPacer;

// With an album the title plays no part, so tracks with the same album and album artist share one
// answer.
std::string cache_key(const Query& q) {
  if (q.album) return "album|" + squash(q.album_artist) + "|" + squash(*q.album);
  return "track|" + squash(q.artist) + "|" + squash(q.title.value_or(""));
}

std::optional<Found> find_with(const tags::Tags& tags, const Cancelled& cancelled, const Endpoints& endpoints,
                               MbPacer& pacer, Memory& memory) {
  const auto query = Query::from_tags(tags);
  if (!query) return std::nullopt;
  const Clock& clock = endpoints.clock ? *endpoints.clock : Clock::steady();
  if (memory.offline(clock.now())) return std::nullopt;
  const auto key = cache_key(*query);
  // The inner value may be empty: a remembered miss ends the lookup here without a request.
  if (auto remembered = memory.recall(key)) return *remembered;

  Lookup lookup(endpoints, cancelled, pacer);
  std::optional<Found> found;
  if (query->album) found = apple_album(lookup, endpoints, *query);
  if (!found && query->title && !lookup.cancelled()) found = apple_song(lookup, endpoints, *query);
  if (!found && !lookup.cancelled()) {
    std::vector<std::string> tried;
    std::optional<Found> best;
    if (query->album) mb_releases(lookup, endpoints, *query, tried, best);
    // Runs when the release search left no picture, and shares its list of tried ids.
    if (!best && query->title && !lookup.cancelled()) mb_recordings(lookup, endpoints, *query, tried, best);
    if (best) {
      log()->info("artwork lookup: the Cover Art Archive has {} / {}", query->artist,
                  some_or_none(query->title ? query->title : query->album));
      found = std::move(best);
    }
  }

  const bool overtaken = lookup.overtaken();
  if (found) {
    // Stored even if the lookup was overtaken, because the picture itself is complete. It is
    // passed as a copy since it is also returned.
    memory.put(key, found);
    return found;
  }
  // Has to come before the two cases below: an overtaken lookup stopped early, so it proves
  // neither a miss nor an outage.
  if (overtaken) return std::nullopt;
  if (lookup.failed() || lookup.expired()) memory.go_offline(clock.now());
  else memory.put(key, std::nullopt);
  return std::nullopt;
}

}  // namespace artwork::online
