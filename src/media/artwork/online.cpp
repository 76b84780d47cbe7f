#include "media/artwork/online.hpp"

#include <algorithm>
#include <expected>
#include <thread>

#include <fmt/format.h>

#include "net/https_client.hpp"
#include "base/json_util.hpp"
#include "base/log.hpp"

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

constexpr std::size_t kJsonLimit = 2 * 1024 * 1024;
constexpr std::size_t kPictureLimit = 12 * 1024 * 1024;
constexpr std::chrono::seconds kRetryWait{2};
constexpr std::chrono::milliseconds kWaitStep{50};
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::size_t kMaxProbes = 5;

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

auto& log() {
  static auto logger = logging::get("artwork");
  return logger;
}

// A member of an object as text; empty when missing or not a string.
std::string_view text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const nlohmann::json* array_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return nullptr;
  return &*it;
}

// A whole JSON number of at least 85 (85.0 and negative numbers do not count).
bool good_score(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("score");
  if (it == v.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 85;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 85;
  return false;
}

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

std::string sized(std::string_view base, int size) { return fmt::format("{}/{}x{}bb.jpg", base, size, size); }

class Lookup {
 public:
  enum class Failure { failed, too_big, cancelled };
  using Outcome = std::expected<https_client::Reply, Failure>;
  enum class Picture { found, absent, failed };

  Lookup(const Endpoints& endpoints, const Cancelled& cancelled, MbPacer& pacer)
      : endpoints_(endpoints),
        cancelled_(cancelled),
        pacer_(pacer),
        clock_(endpoints.clock ? *endpoints.clock : Clock::steady()),
        agent_(https_client::Options{kRequestTimeout, 8, endpoints.ca_file}),
        headers_{"User-Agent: " + endpoints.user_agent(), "Accept: */*"} {}

  bool cancelled() const { return cancelled_ && cancelled_(); }
  bool failed() const { return failed_; }

  Outcome get_once(const std::string& url, std::size_t limit) {
    if (cancelled()) return std::unexpected(Failure::cancelled);
    auto reply = agent_.get(url, limit, headers_);
    if (reply) return std::move(*reply);
    switch (reply.error().kind) {
      case https_client::ErrorKind::bad_address: return std::unexpected(Failure::failed);
      case https_client::ErrorKind::too_big:
        log()->info("artwork lookup: {} is bigger than {} bytes", url, limit);
        return std::unexpected(Failure::too_big);
      case https_client::ErrorKind::network: break;
    }
    log()->info("artwork lookup: {}: {}", url, reply.error().message);
    failed_ = true;
    return std::unexpected(Failure::failed);
  }

  Outcome get(const std::string& url, std::size_t limit) {
    auto first = get_once(url, limit);
    if (!first) return first;
    const long status = first->status;
    if (status != 429 && status != 502 && status != 503 && status != 504) return first;
    log()->info("artwork lookup: {} answered {} \u2014 asking again in {} s", url, status, kRetryWait.count());
    if (!wait(kRetryWait)) return std::unexpected(Failure::cancelled);
    return get_once(url, limit);
  }

  std::optional<nlohmann::json> json(const std::string& url) {
    auto reply = get(url, kJsonLimit);
    if (!reply) return std::nullopt;
    if (reply->status != 200) {
      log()->info("artwork lookup: {} answered {}", url, reply->status);
      return std::nullopt;
    }
    return json_util::parse(reply->body);
  }

  std::optional<nlohmann::json> mb_json(const std::string& url) {
    {
      std::lock_guard lock(pacer_.mutex);
      if (pacer_.last) {
        for (;;) {
          const auto now = clock_.now();
          const auto until = *pacer_.last + endpoints_.mb_spacing;
          if (now >= until) break;
          if (cancelled()) return std::nullopt;
          clock_.sleep_for(std::min<std::chrono::nanoseconds>(until - now, kWaitStep));
        }
      }
      pacer_.last = clock_.now();
    }
    return json(url);
  }

  std::pair<Picture, std::optional<Found>> image(const std::string& url, Source source) {
    auto reply = get(url, kPictureLimit);
    if (!reply) return {Picture::failed, std::nullopt};
    if (reply->status == 404) return {Picture::absent, std::nullopt};
    if (reply->status != 200) return {Picture::failed, std::nullopt};
    const auto kind = image::sniff(reply->body);
    if (!kind) {
      log()->info("artwork lookup: {} is not a picture", url);
      return {Picture::failed, std::nullopt};
    }
    const auto size = image::dimensions(reply->body).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    return {Picture::found, Found{std::move(reply->body), *kind, size.first, size.second, source}};
  }

  std::optional<Found> apple_image(const std::string& url) {
    const auto base = apple_sized_base(url);
    if (!base) return image(url, Source::apple).second;
    for (int size : {4096, 1200, 600}) {
      if (auto found = image(sized(*base, size), Source::apple).second) return found;
      if (cancelled()) return std::nullopt;
    }
    return std::nullopt;
  }

  // Probes release ids at the Cover Art Archive; `tried` and `best` span both searches.
  void probe(const std::vector<std::string>& ids, std::vector<std::string>& tried, std::optional<Found>& best) {
    for (const auto& id : ids) {
      if (tried.size() >= kMaxProbes || cancelled()) return;
      if (std::find(tried.begin(), tried.end(), id) != tried.end()) continue;
      tried.push_back(id);
      const std::string release = endpoints_.cover_art_archive + "/release/" + encode(id) + "/";
      auto [outcome, picture] = image(release + "front", Source::musicbrainz);
      if (outcome == Picture::absent) continue;
      if (outcome == Picture::failed) {
        if (cancelled()) continue;
        picture = image(release + "front-1200", Source::musicbrainz).second;
        if (!picture) continue;
      }
      const auto area = [](const Found& f) { return std::uint64_t{f.width} * f.height; };
      const bool big = std::min(picture->width, picture->height) >= 1000;
      if (!best || area(*picture) > area(*best)) best = std::move(picture);
      if (big) return;
    }
  }

 private:
  // Waits `d` in steps of at most 50 ms; false as soon as the request is overtaken.
  bool wait(std::chrono::nanoseconds d) {
    const auto until = clock_.now() + d;
    for (;;) {
      const auto now = clock_.now();
      if (now >= until) break;
      if (cancelled()) return false;
      clock_.sleep_for(std::min<std::chrono::nanoseconds>(until - now, kWaitStep));
    }
    return !cancelled();
  }

  const Endpoints& endpoints_;
  const Cancelled& cancelled_;
  MbPacer& pacer_;
  const Clock& clock_;
  https_client::Agent agent_;
  std::vector<std::string> headers_;
  bool failed_ = false;
};

std::optional<Found> apple_album(Lookup& lookup, const Endpoints& e, const Query& q) {
  const auto url = e.itunes + "/search?term=" + encode(q.album_artist + " " + *q.album) +
                   "&entity=album&limit=10&media=music";
  auto value = lookup.json(url);
  if (!value) return std::nullopt;
  auto art = pick_itunes(*value, q.album_artist, *q.album, "collectionName", std::nullopt);
  if (!art) return std::nullopt;
  auto found = lookup.apple_image(*art);
  if (found) log()->info("artwork lookup: Apple has the album {} / {}", *q.album, q.album_artist);
  return found;
}

std::optional<Found> apple_song(Lookup& lookup, const Endpoints& e, const Query& q) {
  const auto url =
      e.itunes + "/search?term=" + encode(q.artist + " " + *q.title) + "&entity=song&limit=10&media=music";
  auto value = lookup.json(url);
  if (!value) return std::nullopt;
  auto art = pick_itunes(*value, q.artist, *q.title, "trackName", q.album);
  if (!art) return std::nullopt;
  auto found = lookup.apple_image(*art);
  if (found) log()->info("artwork lookup: Apple has the song {} / {}", *q.title, q.artist);
  return found;
}

std::string phrase(std::string_view field, std::string_view name, std::string_view artist) {
  return fmt::format("{}:\"{}\" AND artist:\"{}\"", field, lucene(name), lucene(artist));
}

void mb_releases(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                 std::optional<Found>& best) {
  const auto url = e.musicbrainz + "/ws/2/release?query=" + encode(phrase("release", *q.album, q.album_artist)) +
                   "&fmt=json&limit=10";
  auto value = lookup.mb_json(url);
  if (!value) return;
  lookup.probe(release_ids(*value, *q.album), tried, best);
}

void mb_recordings(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                   std::optional<Found>& best) {
  const auto url = e.musicbrainz + "/ws/2/recording?query=" + encode(phrase("recording", *q.title, q.artist)) +
                   "&fmt=json&limit=10";
  auto value = lookup.mb_json(url);
  if (!value) return;
  lookup.probe(recording_release_ids(*value, *q.title, q.album), tried, best);
}

}  // namespace

const Clock& Clock::steady() {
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

std::string Endpoints::user_agent() const { return fmt::format("Sorvanta-Player/35.10.9 ( {} )", web_address); }

void Memory::put(const std::string& key, std::optional<Found> picture) {
  std::lock_guard lock(answers_mutex_);
  std::erase_if(answers_, [&](const auto& pair) { return pair.first == key; });
  if (answers_.size() >= kCapacity) answers_.pop_front();
  answers_.emplace_back(key, std::move(picture));
}

void Memory::go_offline(Clock::time_point now) {
  std::lock_guard lock(offline_mutex_);
  offline_until_ = now + kOfflineWindow;
}

bool Memory::offline(Clock::time_point now) {
  std::lock_guard lock(offline_mutex_);
  if (!offline_until_) return false;
  if (*offline_until_ > now) return true;
  offline_until_.reset();
  return false;
}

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

Memory& MEMORY = *new Memory;
MbPacer& MB_PACER = *new MbPacer;

std::string cache_key(const Query& q) {
  if (q.album) return "album|" + squash(q.album_artist) + "|" + squash(*q.album);
  return "track|" + squash(q.artist) + "|" + squash(q.title.value_or(""));
}

std::optional<std::string> pick_itunes(const nlohmann::json& value, std::string_view artist, std::string_view name,
                                       std::string_view name_key, const std::optional<std::string>& album) {
  const auto* results = array_member(value, "results");
  if (!results || results->empty()) return std::nullopt;
  const std::string a = squash(lead_artist(artist));
  const std::string key(name_key);
  struct Best {
    const nlohmann::json* result;
    int score, bonus;
  };
  std::optional<Best> best;
  for (const auto& r : *results) {
    const std::string b = squash(lead_artist(text_member(r, "artistName")));
    if (a.empty() || b.empty()) continue;
    int score = 0;
    if (a == b) {
      score = 2;
    } else {
      const auto& shorter = a.size() < b.size() ? a : b;
      const auto& longer = a.size() < b.size() ? b : a;
      if (shorter.size() >= 4 && longer.find(shorter) != std::string::npos) score = 1;
    }
    if (score == 0) continue;
    if (!same_name(name, text_member(r, key.c_str()))) continue;
    if (!r.contains("artworkUrl100") || !r["artworkUrl100"].is_string()) continue;
    int bonus = 0;
    if (album && r.contains("collectionName") && r["collectionName"].is_string() &&
        same_name(*album, r["collectionName"].get_ref<const std::string&>()))
      bonus = 1;
    if (!best || score > best->score || (score == best->score && bonus > best->bonus)) best = Best{&r, score, bonus};
  }
  if (!best) return std::nullopt;
  return (*best->result)["artworkUrl100"].get<std::string>();
}

std::vector<std::string> release_ids(const nlohmann::json& value, std::string_view album) {
  std::vector<std::string> ids;
  const auto* releases = array_member(value, "releases");
  if (!releases) return ids;
  for (const auto& r : *releases) {
    if (!good_score(r) || !same_name(album, text_member(r, "title"))) continue;
    auto it = r.find("id");
    if (it == r.end() || !it->is_string()) continue;
    const auto& id = it->get_ref<const std::string&>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> recording_release_ids(const nlohmann::json& value, std::string_view title,
                                               const std::optional<std::string>& album) {
  std::vector<std::string> preferred, other;
  const auto* recordings = array_member(value, "recordings");
  if (!recordings) return preferred;
  auto taken = [&](const std::string& id) {
    return std::find(preferred.begin(), preferred.end(), id) != preferred.end() ||
           std::find(other.begin(), other.end(), id) != other.end();
  };
  for (const auto& rec : *recordings) {
    if (!good_score(rec) || !same_name(title, text_member(rec, "title"))) continue;
    const auto* releases = array_member(rec, "releases");
    if (!releases) continue;
    for (const auto& rel : *releases) {
      if (!rel.is_object()) continue;
      auto it = rel.find("id");
      if (it == rel.end() || !it->is_string()) continue;
      const auto& id = it->get_ref<const std::string&>();
      if (taken(id)) continue;
      const auto* rel_title = rel.contains("title") && rel["title"].is_string() ? &rel["title"] : nullptr;
      if (album && rel_title && same_name(*album, rel_title->get_ref<const std::string&>())) preferred.push_back(id);
      else other.push_back(id);
    }
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  return preferred;
}

std::optional<std::string_view> apple_sized_base(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto segment = url.substr(slash + 1);
  const auto bb = segment.find("bb.");
  if (bb == std::string_view::npos) return std::nullopt;
  const auto head = segment.substr(0, bb);
  const auto x = head.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(head.substr(0, x)) || !digits(head.substr(x + 1))) return std::nullopt;
  std::string ext(segment.substr(bb + 3));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (ext != "jpg" && ext != "png" && ext != "jpeg") return std::nullopt;
  return url.substr(0, slash);
}

std::optional<Found> find_with(const tags::Tags& tags, const Cancelled& cancelled, const Endpoints& endpoints,
                               MbPacer& pacer, Memory& memory) {
  const auto query = Query::from_tags(tags);
  if (!query) return std::nullopt;
  const Clock& clock = endpoints.clock ? *endpoints.clock : Clock::steady();
  if (memory.offline(clock.now())) return std::nullopt;
  const auto key = cache_key(*query);
  if (auto remembered = memory.recall(key)) return *remembered;

  Lookup lookup(endpoints, cancelled, pacer);
  std::optional<Found> found;
  if (query->album) found = apple_album(lookup, endpoints, *query);
  if (!found && query->title && !lookup.cancelled()) found = apple_song(lookup, endpoints, *query);
  if (!found && !lookup.cancelled()) {
    std::vector<std::string> tried;
    std::optional<Found> best;
    if (query->album) mb_releases(lookup, endpoints, *query, tried, best);
    if (!best && query->title && !lookup.cancelled()) mb_recordings(lookup, endpoints, *query, tried, best);
    if (best) {
      log()->info("artwork lookup: the Cover Art Archive has {} / {}", query->artist,
                  some_or_none(query->title ? query->title : query->album));
      found = std::move(best);
    }
  }

  const bool overtaken = lookup.cancelled();
  if (found) {
    memory.put(key, found);
    return found;
  }
  if (overtaken) return std::nullopt;
  if (lookup.failed()) memory.go_offline(clock.now());
  else memory.put(key, std::nullopt);
  return std::nullopt;
}

}  // namespace artwork::online
