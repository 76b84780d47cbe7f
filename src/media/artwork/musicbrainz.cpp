// The MusicBrainz web service (version 2): a release search, then a recording search, whose
// matching release ids go to the Cover Art Archive. Requests keep their distance (MbPacer).
#include <fmt/format.h>

#include "media/artwork/lookup.hpp"
#include "media/artwork/names.hpp"

namespace artwork::online {
namespace {

// A whole JSON number of at least 85 (85.0 and negative numbers do not count).
bool good_score(const nlohmann::json& v) {
  // Callers rely on this test too: once a score passes, they look up other members of the same
  // value as an object.
  if (!v.is_object()) return false;
  auto it = v.find("score");
  if (it == v.end()) return false;
  // The JSON parser stores 85 as unsigned and -1 as signed, so the unsigned case has to be tried
  // first; the signed one serves values built in code.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 85;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 85;
  return false;
}

// Both names lose their quotes and backslashes here, so neither can end its quoted phrase early;
// the field goes in as given.
std::string phrase(std::string_view field, std::string_view name, std::string_view artist) {
  return fmt::format("{}:\"{}\" AND artist:\"{}\"", field, lucene(name), lucene(artist));
}

}  // namespace

// Keeps the order of the reply and drops repeated ids. An empty result means either no "releases"
// array or no match.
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

// Collects into two lists and joins them at the end, so ids on the wanted album come first and
// each list keeps the reply's order. An id stays in the list where it first appeared.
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
      // Releases inside a recording pass no score test, so nothing has yet shown that this one is
      // an object.
      if (!rel.is_object()) continue;
      auto it = rel.find("id");
      if (it == rel.end() || !it->is_string()) continue;
      const auto& id = it->get_ref<const std::string&>();
      if (taken(id)) continue;
      // On a const JSON object, operator[] with an absent key is undefined, so contains has to
      // come first.
      const auto* rel_title = rel.contains("title") && rel["title"].is_string() ? &rel["title"] : nullptr;
      // Without an album in the query, or without a title on the release, the id goes to the
      // second list.
      if (album && rel_title && same_name(*album, rel_title->get_ref<const std::string&>())) preferred.push_back(id);
      else other.push_back(id);
    }
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  return preferred;
}

void mb_releases(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                 std::optional<Found>& best) {
  // The album must be set; find_with checks that before calling. The whole phrase is encoded, its
  // own punctuation included: release:"A" becomes release%3A%22A%22.
  const auto url = e.musicbrainz + "/ws/2/release?query=" + encode(phrase("release", *q.album, q.album_artist)) +
                   "&fmt=json&limit=10";
  auto value = lookup.mb_json(url);
  if (!value) return;
  probe_cover_art_archive(lookup, e, release_ids(*value, *q.album), tried, best);
}

void mb_recordings(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                   std::optional<Found>& best) {
  // Needs a title, and searches by the track artist where the release search uses the album
  // artist.
  const auto url = e.musicbrainz + "/ws/2/recording?query=" + encode(phrase("recording", *q.title, q.artist)) +
                   "&fmt=json&limit=10";
  auto value = lookup.mb_json(url);
  if (!value) return;
  probe_cover_art_archive(lookup, e, recording_release_ids(*value, *q.title, q.album), tried, best);
}

}  // namespace artwork::online
