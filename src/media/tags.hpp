#pragma once
// Tag text: the four texts the player shows or searches with (title, artist, album, album
// artist), read from a media file's tags with empty and placeholder values skipped, and the
// title and artist a playlist entry's title gives when the file has none.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/tag_reader.hpp"

namespace tags {

// Each text is trimmed, not empty and not a placeholder.
struct Tags {
  std::optional<std::string> title, artist, album, album_artist;

  // Fills each absent field from `other`; fields already present are kept.
  void fill_from(const Tags& other);
  bool operator==(const Tags&) const = default;
};

// One opened media file, for the length of one request.
struct Opened {
  tag_reader::File file;
  // The pictures of an MP4 file's `ilst` atom (empty for other types, or without pictures).
  const std::vector<tag_reader::Picture>& mp4_pictures() const { return file.mp4_pictures; }
  // The four texts, primary tag kind first, each field chosen independently.
  Tags text() const;
};

// True when the text, lower-cased with full Unicode case mapping, is one of the placeholder
// values tagging tools leave behind ("unknown artist", "untitled", "-", ...). Does not trim.
bool placeholder(std::string_view text);

// "Artist - Title" (also with en and em dashes), split once at the earliest separator.
// Answers (artist, title).
std::pair<std::optional<std::string>, std::optional<std::string>> split_display_title(std::string_view text);

// Nullopt when the file cannot be opened, identified or read.
std::optional<Opened> open(const std::filesystem::path& path, bool pictures);

// Answers the title of the play-queue entry at a location when it says more than the
// location's display name (the play queue's playlist_title); empty while no queue is wired.
using PlaylistTitle = std::function<std::optional<std::string>(std::string_view location)>;

// The title and artist a playlist entry's title gives for `path` (album fields stay absent).
std::optional<Tags> playlist_hint(const PlaylistTitle& playlist_title, std::string_view path);

// The body of the command get_track_info: {"title": text|null, "artist": text|null}. Runs
// on a worker thread; the file is read on the blocking pool.
nlohmann::ordered_json get_track_info(std::string_view path, const PlaylistTitle& playlist_title);

// The file's own texts when `path` is a regular file whose tags can be read (blocking).
std::optional<Tags> file_texts(const std::filesystem::path& path);

}  // namespace tags
