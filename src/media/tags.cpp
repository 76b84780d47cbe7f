/*
 * Finds the title and artist to show for a media file. get_track_info takes a hint from the
 * playlist entry's title, has file_texts read the file's own tags on the blocking pool, and lets
 * the hint fill only the gaps. Tag text and playlist titles both pass through usable, so an absent
 * optional is the one sign of a missing text from there on.
 */
#include "media/tags.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tags {

// Tests presence only: an empty string would count as present and block the other value, which is
// why texts go through usable first.
void Tags::fill_from(const Tags& other) {
  if (!title) title = other.title;
  if (!artist) artist = other.artist;
  if (!album) album = other.album;
  if (!album_artist) album_artist = other.album_artist;
}

bool placeholder(std::string_view text) {
  // Cheap exit: every placeholder is short, and full lower-casing never shrinks a text by
  // more than a few bytes per character.
  if (text.size() > 64) return false;
  // Compared with lower-cased text, so a new entry must be lower case and at most 64 bytes long.
  static constexpr std::array<std::string_view, 8> values = {
      "-", "n/a", "unknown", "untitled", "<unknown>", "[unknown]", "unknown album", "unknown artist"};
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return std::find(values.begin(), values.end(), lower) != values.end();
}

namespace {

// The separators between artist and title, and between a title and its decoration.
constexpr std::array<std::string_view, 3> kSeparators = {" - ", " \u2013 ", " \u2014 "};

// Expects trimmed input, since placeholder compares the whole text and would let " unknown "
// through.
std::optional<std::string> usable(std::string_view trimmed) {
  if (trimmed.empty() || placeholder(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> split_display_title(std::string_view text) {
  const std::string t(text::trim(text));
  std::size_t at = std::string::npos, len = 0;
  for (auto sep : kSeparators) {
    auto p = t.find(sep);
    // npos is the largest size_t, so a separator that was not found can't win. The length is kept
    // along with the position because the dashes differ in bytes: 3 for " - ", 5 for the other
    // two.
    if (p < at) at = p, len = sep.size();
  }
  if (at != std::string::npos) {
    const std::string left(text::trim(std::string_view(t).substr(0, at)));
    const std::string right(text::trim(std::string_view(t).substr(at + len)));
    // "Unknown Artist - Song - Live" splits at 14 into no artist and the title "Song - Live": a
    // placeholder side is dropped without undoing the split.
    if (!left.empty() && !right.empty()) return {usable(left), usable(right)};
  }
  return {std::nullopt, usable(t)};
}

std::optional<Opened> open(const std::filesystem::path& path, bool pictures) {
  auto file = tag_reader::read(path, pictures);
  if (!file) return std::nullopt;
  return Opened{std::move(*file)};
}

Tags Opened::text() const {
  const auto primary = tag_reader::primary(file.type);
  std::vector<const tag_reader::Tag*> order;
  for (const auto& t : file.tags) order.push_back(&t);
  // Moves tags of the primary kind to the front; the stable sort keeps the file's order among the
  // rest.
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    return (a->type == primary) > (b->type == primary);
  });
  auto pick = [&](std::optional<std::string> tag_reader::Tag::*field) -> std::optional<std::string> {
    for (const auto* t : order) {
      if (const auto& v = t->*field) {
        // A placeholder does not end the search: with "Untitled" in the first tag and "Song" in
        // the second, the title is "Song".
        if (auto u = usable(text::trim(*v))) return u;
      }
    }
    return std::nullopt;
  };
  return Tags{pick(&tag_reader::Tag::title), pick(&tag_reader::Tag::artist), pick(&tag_reader::Tag::album),
              pick(&tag_reader::Tag::album_artist)};
}

std::optional<Tags> playlist_hint(const PlaylistTitle& playlist_title, std::string_view path) {
  if (!playlist_title) return std::nullopt;
  auto title = playlist_title(path);
  if (!title) return std::nullopt;
  auto [artist, song] = split_display_title(*title);
  if (!artist && !song) return std::nullopt;
  Tags hint;
  hint.title = std::move(song);
  hint.artist = std::move(artist);
  return hint;
}

std::optional<Tags> file_texts(const std::filesystem::path& path) {
  // With an error code, a path that can't be examined answers false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto opened = open(path, /*pictures=*/false);
  if (!opened) return std::nullopt;
  return opened->text();
}

nlohmann::ordered_json get_track_info(std::string_view path, const PlaylistTitle& playlist_title) {
  const auto hint = playlist_hint(playlist_title, path);
  std::filesystem::path file{std::string(path)};
  Tags found = runtime::run_blocking([file] { return file_texts(file); }).value_or(Tags{});
  if (hint) found.fill_from(*hint);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["title"] = found.title ? nlohmann::ordered_json(*found.title) : nlohmann::ordered_json(nullptr);
  reply["artist"] = found.artist ? nlohmann::ordered_json(*found.artist) : nlohmann::ordered_json(nullptr);
  return reply;
}

}  // namespace tags
