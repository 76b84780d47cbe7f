#pragma once
// Media fixtures for the tag and artwork tests, made at test time: short audio files from
// ffmpeg, pictures from ImageMagick, and tags and pictures written with TagLib's own writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// A fifth of a second of tone, without any tags, as `name` + `ext` (".mp3", ".flac",
// ".m4a", ".ogg", ".wav") in `dir`.
std::filesystem::path make_audio(const std::filesystem::path& dir, std::string_view name, std::string_view ext);

// The bytes of a picture of `width` x `height` in `format` ("jpg", "png", "gif", "webp",
// "bmp", ...), made by ImageMagick's convert with extra `options` (e.g. "-interlace Plane").
// `color` varies the content (and so the size in bytes).
std::string make_picture(const std::filesystem::path& dir, std::string_view format, int width, int height,
                         std::string_view color = "red", std::string_view options = "");

struct TagFields {
  std::optional<std::string> title, artist, album, album_artist;
};

// Writers, one per tag kind; each adds (or replaces) that tag in the file.
void write_id3v2(const std::filesystem::path& mp3, const TagFields& f);
void write_id3v1(const std::filesystem::path& mp3, const TagFields& f);
void write_ape(const std::filesystem::path& mp3, const TagFields& f);
void write_xiph(const std::filesystem::path& flac_or_ogg, const TagFields& f);
void write_mp4(const std::filesystem::path& m4a, const TagFields& f);
void write_riff_info(const std::filesystem::path& wav, const TagFields& f);

// Pictures: an ID3v2 APIC frame (MP3), a FLAC picture block, an Ogg METADATA_BLOCK_PICTURE,
// an MP4 cover atom, an APE binary item (MP3's APE tag) with the value as given.
void add_id3v2_picture(const std::filesystem::path& mp3, const std::string& bytes, int type,
                       std::string_view mime = "image/jpeg");
void add_flac_picture(const std::filesystem::path& flac, const std::string& bytes, int type);
void add_ogg_picture(const std::filesystem::path& ogg, const std::string& bytes, int type);
void add_mp4_cover(const std::filesystem::path& m4a, const std::string& bytes);
void add_ape_item(const std::filesystem::path& mp3, const std::string& key, const std::string& value);

}  // namespace test_support
