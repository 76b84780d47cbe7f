// The iTunes Search service: an album search, then a song search, each picking the best
// result for the names and fetching its largest picture.
#include <fmt/format.h>

#include "media/artwork/lookup.hpp"

namespace artwork::online {
namespace {

// The picture at the largest size Apple's image server gives: its sized address asks for
// 4096, 1200 and then 600 pixels; any other address is fetched as it is.
std::string sized(std::string_view base, int size) { return fmt::format("{}/{}x{}bb.jpg", base, size, size); }

// An address without a size in it gets a single fetch. Otherwise the first size that yields a
// picture wins, and any failure moves on to the next smaller one.
std::optional<Found> apple_image(Lookup& lookup, const std::string& url) {
  const auto base = apple_sized_base(url);
  if (!base) return lookup.image(url, Source::apple).second;
  for (int size : {4096, 1200, 600}) {
    if (auto found = lookup.image(sized(*base, size), Source::apple).second) return found;
    // Checked after a failed fetch so that a cancelled lookup does not go on to the smaller sizes.
    if (lookup.cancelled()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A result must match on artist and name and carry a picture address. Those that pass rank by
// artist score, then by album bonus, and the earlier one wins a tie. An exact artist on another
// album (2, 0) therefore beats a partial artist match on the wanted album (1, 1).
std::optional<std::string> pick_itunes(const nlohmann::json& value, std::string_view artist, std::string_view name,
                                       std::string_view name_key, const std::optional<std::string>& album) {
  const auto* results = array_member(value, "results");
  if (!results || results->empty()) return std::nullopt;
  const std::string a = squash(lead_artist(artist));
  const std::string key(name_key);
  struct Best {
    // Points into `value`, so it holds only while the caller's JSON lives; the address is copied
    // out at the end.
    const nlohmann::json* result;
    int score, bonus;
  };
  std::optional<Best> best;
  for (const auto& r : *results) {
    const std::string b = squash(lead_artist(text_member(r, "artistName")));
    // Without this, two names that both squash to nothing would count as an exact match.
    if (a.empty() || b.empty()) continue;
    int score = 0;
    if (a == b) {
      score = 2;
    } else {
      const auto& shorter = a.size() < b.size() ? a : b;
      const auto& longer = a.size() < b.size() ? b : a;
      // The four-byte minimum keeps very short names from matching by chance: "moon" inside
      // "moonband" scores 1, "mo" does not.
      if (shorter.size() >= 4 && longer.find(shorter) != std::string::npos) score = 1;
    }
    if (score == 0) continue;
    if (!same_name(name, text_member(r, key.c_str()))) continue;
    // Reading a missing key with operator[] on a const value is undefined, so contains() has to
    // come first.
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

// Accepts a last segment of digits, "x", digits, "bb." and a known extension. An address ending in
// "/art/100x100bb.jpg" gives the part up to "/art", while "100x100bb-85.jpg" is refused because
// "bb." does not occur. The result is a view into `url`.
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
  // A second "x" lands in the right-hand part and fails the digit test.
  if (!digits(head.substr(0, x)) || !digits(head.substr(x + 1))) return std::nullopt;
  std::string ext(segment.substr(bb + 3));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (ext != "jpg" && ext != "png" && ext != "jpeg") return std::nullopt;
  return url.substr(0, slash);
}

// Needs q.album to be set, as it is read without a check. A failed request, a status other than
// 200, unusable JSON and no matching result all end in nullopt.
std::optional<Found> apple_album(Lookup& lookup, const Endpoints& e, const Query& q) {
  const auto url = e.itunes + "/search?term=" + encode(q.album_artist + " " + *q.album) +
                   "&entity=album&limit=10&media=music";
  auto value = lookup.json(url);
  if (!value) return std::nullopt;
  // The album is already the name being matched, so no album is passed for the bonus.
  auto art = pick_itunes(*value, q.album_artist, *q.album, "collectionName", std::nullopt);
  if (!art) return std::nullopt;
  auto found = apple_image(lookup, *art);
  if (found) log()->info("artwork lookup: Apple has the album {} / {}", *q.album, q.album_artist);
  return found;
}

// Needs q.title to be set. It searches by the track's artist, where apple_album uses the album
// artist.
std::optional<Found> apple_song(Lookup& lookup, const Endpoints& e, const Query& q) {
  const auto url =
      e.itunes + "/search?term=" + encode(q.artist + " " + *q.title) + "&entity=song&limit=10&media=music";
  auto value = lookup.json(url);
  if (!value) return std::nullopt;
  // The album is optional here and only separates results with equal artist scores, so a song
  // found on another album can still supply the picture.
  auto art = pick_itunes(*value, q.artist, *q.title, "trackName", q.album);
  if (!art) return std::nullopt;
  auto found = apple_image(lookup, *art);
  if (found) log()->info("artwork lookup: Apple has the song {} / {}", *q.title, q.artist);
  return found;
}

}  // namespace artwork::online
