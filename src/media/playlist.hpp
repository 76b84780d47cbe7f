#pragma once
// M3U and M3U8 playlists: reading a playlist file, decoding its text and parsing its entries.
// The location texts they use (network address or path, file:// addresses, textual
// normalization, the name the interface shows) are media_location's.
//
// Everything here is a stateless free function, safe on any thread. Nothing but load()
// touches the file system. A playlist is outside input: load() reads only regular files and
// refuses one above kMaxBytes, before reading it and again if it grows while being read;
// parse() refuses the entry line that follows kMaxEntries entries; no bytes make decode()
// fail, and parse() fails only when there are too many entries or none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace playlist {

inline constexpr std::uint64_t kMaxBytes = 16ull * 1024 * 1024;  // 16 MiB; one byte more is refused
inline constexpr std::uint32_t kMaxMb = 16;  // kMaxBytes as the too-large error reports it
inline constexpr std::size_t kMaxEntries = 5000;

struct Entry {
  std::string location;  // absolute normalized path, relative path (no base), or a network address as written
  std::string title;     // the decoded #EXTINF title, else display_name(location)
  std::optional<double> duration;  // seconds, finite and > 0

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Playlist {
  std::vector<Entry> entries;  // 1 to kMaxEntries, in file order
  std::optional<std::string> name;  // from the last usable #PLAYLIST: line

  friend bool operator==(const Playlist&, const Playlist&) = default;
};

// The file is an HLS stream (it has an #EXT-X- line): play it as one item.
struct NotAList {
  friend bool operator==(NotAList, NotAList) = default;
};

struct LoadError {
  enum class Kind { unreadable, too_large, too_many, empty };
  Kind kind;
  std::string message;  // unreadable only

  friend bool operator==(const LoadError&, const LoadError&) = default;
};

using Outcome = std::variant<Playlist, NotAList, LoadError>;

// True when the text (white space around it ignored) names an .m3u or .m3u8 file: a path or
// a file:// address, never another network address.
bool is_playlist_path(std::string_view text);

// Reads, decodes and parses the playlist at a path or file:// address. Entries are resolved
// against the playlist's folder.
Outcome load(std::string_view text);

// The file's bytes as UTF-8 text: UTF-8 with or without BOM (ill-formed sequences become
// U+FFFD, one per maximal subpart), UTF-16 with BOM, else Windows-1252. Never fails.
std::string decode(std::string_view bytes);

// Parses decoded text. `base` is the playlist's folder; without it relative entries stay
// as written. Fails only with too_many or empty.
Outcome parse(std::string_view text, std::optional<std::string_view> base);

// Decodes the character references &lt; &gt; &amp; &quot; &apos; and &#N; / &#xH; (scalar
// values from U+0020, outside U+007F..U+009F); anything else stays as written.
std::string unescape(std::string_view text);

}  // namespace playlist
