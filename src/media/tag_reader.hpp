#pragma once
// The tag reader: a small adapter over TagLib that gives the rest of the program plain
// records instead of TagLib's object model. It identifies a file's type (from its content,
// else from its name's extension), lists the file's tags in the order they sit in the file
// with their four generic texts, their pictures and (for APE tags) their raw items, and knows
// which tag kind is primary for each file type.
//
// Thread-safe: every call opens its own file and shares nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tag_reader {

// Bounds on what a file may hand us. A picture above the limit of a downloaded one is left
// out; a text (generic item or APE item) is cut to a length no real tag needs, on a UTF-8
// character boundary. Both keep a hostile file from becoming a reply of hundreds of MB.
inline constexpr std::size_t kMaxPictureBytes = 12 * 1024 * 1024;
inline constexpr std::size_t kMaxTextBytes = 4096;

enum class FileType {
  mpeg, flac, ogg_vorbis, ogg_opus, ogg_speex, ogg_flac, mp4, ape, wavpack, mpc, true_audio, wav, aiff, asf,
};

enum class TagType { id3v1, id3v2, ape, xiph, mp4_ilst, riff_info, asf };

// One embedded picture: the image file's bytes and its picture type in ID3v2 numbering
// (0 other, 3 front cover, 4 back cover, ...; formats that carry no type report 0).
struct Picture {
  std::string bytes;
  std::uint32_t type = 0;
};

// One raw item of a tag. `generic` marks the keys that stand for the common fields (title,
// artist, ...); every other key is free text. `binary` items keep their value as bytes.
struct Item {
  std::string key;
  bool generic = false;
  bool binary = false;
  std::string value;
};

struct Tag {
  TagType type = TagType::id3v2;
  // The generic items: track title, track artist, album title, album artist. Untrimmed, as
  // the tag holds them.
  std::optional<std::string> title, artist, album, album_artist;
  std::vector<Picture> pictures;  // empty unless pictures were asked for
  std::vector<Item> items;        // listed for APE tags only (the only ones with cover items)
};

struct File {
  FileType type = FileType::mpeg;
  std::vector<Tag> tags;
  // The pictures of an MP4 file's `ilst` atom, in atom order (empty for other types or when
  // pictures were not asked for). The MP4 tag in `tags` carries none, so each is listed once.
  std::vector<Picture> mp4_pictures;
};

// Reads the file's tags (audio properties are not read), within the bounds above. Nullopt when the file cannot be
// opened, its type is not recognised or it cannot be parsed. Nothing is logged.
std::optional<File> read(const std::filesystem::path& path, bool pictures);

// The same for a file's bytes in memory; `name` stands in for the file name (its extension
// is the fallback for identifying the type).
std::optional<File> read_bytes(std::string_view bytes, const std::filesystem::path& name, bool pictures);

// The tag kind a file type treats as its own.
TagType primary(FileType type);

// The picture type of an APE cover-art key ("Cover Art (Front)" -> 3), ignoring ASCII case;
// nullopt for keys outside the table.
std::optional<std::uint32_t> ape_picture_type(std::string_view key);

}  // namespace tag_reader
