// Tag text and track info on real files: audio from ffmpeg, tags written by TagLib's own
// writers, read back through the program's tag reader.

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/text.hpp"

#include "support/support.hpp"
#include "support/tag_fixtures.hpp"
#include "media/tag_reader.hpp"
#include "media/tags.hpp"

using nlohmann::json;
using test_support::TagFields;

namespace tags {
void PrintTo(const Tags& t, std::ostream* os) {
  auto f = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
  *os << "{" << f(t.title) << ", " << f(t.artist) << ", " << f(t.album) << ", " << f(t.album_artist) << "}";
}
}  // namespace tags

namespace {

std::optional<std::string> S(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// The reply in its order: title, then artist.
nlohmann::ordered_json track(const char* title, const char* artist) {
  using nlohmann::ordered_json;
  return {{"title", title ? ordered_json(title) : ordered_json(nullptr)},
          {"artist", artist ? ordered_json(artist) : ordered_json(nullptr)}};
}

// A play queue stand-in: the entry titles by location.
tags::PlaylistTitle queue(std::map<std::string, std::string> titles) {
  return [titles = std::move(titles)](std::string_view location) -> std::optional<std::string> {
    auto it = titles.find(std::string(location));
    if (it == titles.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Tags, Placeholders) {
  const std::pair<const char*, bool> cases[] = {
      {"-", true},          {"n/a", true},         {"N/A", true},           {"unknown", true},
      {"Untitled", true},   {"UNTITLED", true},    {"<Unknown>", true},     {"[UNKNOWN]", true},
      {"Unknown Album", true}, {"Unknown Artist", true}, {"UN\u212ANOWN", true},  // Kelvin sign lower-cases to k
      {"unknown title", false}, {"n.a.", false},   {" unknown", false},     {"", false},
      {"--", false},        {"\uff35nknown", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tags::placeholder(text), expected) << text;
}

TEST(Tags, SplitDisplayTitle) {
  struct Case {
    const char* text;
    const char* artist;
    const char* title;
  };
  const Case cases[] = {
      {"Band \u2013 Song", "Band", "Song"},
      {"Band - Song - Live", "Band", "Song - Live"},
      {"A \u2014 B - C", "A", "B - C"},  // the earliest separator wins, whichever it is
      {"unknown - Song", nullptr, "Song"},
      {"Band - Untitled", "Band", nullptr},
      {"Song", nullptr, "Song"},
      {"-", nullptr, nullptr},
      {" - Song", nullptr, "- Song"},  // trimmed first, so no blank before the dash
      {"Band -  ", nullptr, "Band -"},
      {"  ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto [artist, title] = tags::split_display_title(c.text);
    EXPECT_EQ(artist, S(c.artist)) << c.text;
    EXPECT_EQ(title, S(c.title)) << c.text;
  }
}

TEST(Tags, FillFromKeepsWhatIsThere) {
  tags::Tags own{S("Own"), std::nullopt, S("Album"), std::nullopt};
  own.fill_from(tags::Tags{S("Hint"), S("Band"), std::nullopt, S("AA")});
  EXPECT_EQ(own, (tags::Tags{S("Own"), S("Band"), S("Album"), S("AA")}));
}

class TagFiles : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  nlohmann::ordered_json info(const std::filesystem::path& p, const tags::PlaylistTitle& q = {}) {
    return tags::get_track_info(p.string(), q);
  }
  tags::Tags text(const std::filesystem::path& p) {
    auto opened = tags::open(p, false);
    EXPECT_TRUE(opened) << p;
    return opened ? opened->text() : tags::Tags{};
  }
};

TEST_F(TagFiles, PlaceholdersDroppedAndFilledFromAnotherTag) {
  const auto mp3 = test_support::make_audio(dir.path(), "song", ".mp3");
  test_support::write_id3v2(mp3, {S("Untitled"), S("Unknown Artist"), {}, {}});
  EXPECT_EQ(info(mp3), track(nullptr, nullptr));
  // An APE tag with a real artist supplies it although ID3v2 is the primary tag of MP3.
  test_support::write_ape(mp3, {{}, S("Real Artist"), {}, {}});
  EXPECT_EQ(info(mp3), track(nullptr, "Real Artist"));
}

TEST_F(TagFiles, PrimaryTagFirstAndFieldsChosenIndependently) {
  // ID3v1, ID3v2 and APE in one MP3 file.
  const auto mp3 = test_support::make_audio(dir.path(), "three", ".mp3");
  test_support::write_id3v1(mp3, {S("V1 Title"), S("V1 Artist"), S("V1 Album"), {}});
  test_support::write_ape(mp3, {S("APE Title"), {}, {}, S("APE Album Artist")});
  test_support::write_id3v2(mp3, {S("  Song  "), {}, S("-"), {}});
  EXPECT_EQ(text(mp3), (tags::Tags{S("Song"), S("V1 Artist"), S("V1 Album"), S("APE Album Artist")}));
  EXPECT_EQ(info(mp3), track("Song", "V1 Artist"));
}

// A text longer than any real tag needs is cut, on a character boundary.
TEST_F(TagFiles, LongTextsAreCutOnACharacterBoundary) {
  std::string title = "a";
  for (int i = 0; i < 50000; ++i) title += "\u00e9";  // two bytes each: the cut falls inside one
  const auto mp3 = test_support::make_audio(dir.path(), "long", ".mp3");
  test_support::write_id3v2(mp3, {title, S("Artist"), {}, {}});
  const auto flac = test_support::make_audio(dir.path(), "long", ".flac");
  test_support::write_xiph(flac, {S("Title"), title, {}, {}});
  for (const auto& [file, got] : {std::pair{mp3, text(mp3).title}, std::pair{flac, text(flac).artist}}) {
    ASSERT_TRUE(got) << file;
    EXPECT_EQ(got->size(), tag_reader::kMaxTextBytes - 1) << file;
    EXPECT_TRUE(text::is_utf8(*got)) << file;
    EXPECT_TRUE(title.starts_with(*got)) << file;
  }
  EXPECT_EQ(info(mp3)["title"].get<std::string>().size(), tag_reader::kMaxTextBytes - 1);
}

// A frame or comment larger than any real tag holds (a 2 MB title) is refused from its
// declared size, before the tag reader decodes it: the file answers no tags.
TEST_F(TagFiles, AFrameLargerThanAnyRealTagIsRefusedBeforeItIsRead) {
  const std::string huge(2 * 1024 * 1024, 'A');
  const auto mp3 = test_support::make_audio(dir.path(), "huge", ".mp3");
  test_support::write_id3v2(mp3, {huge, S("Artist"), {}, {}});
  const auto flac = test_support::make_audio(dir.path(), "huge", ".flac");
  test_support::write_xiph(flac, {S("Title"), huge, {}, {}});
  const auto ogg = test_support::make_audio(dir.path(), "huge", ".ogg");
  test_support::write_xiph(ogg, {huge, S("Artist"), {}, {}});
  const auto m4a = test_support::make_audio(dir.path(), "huge", ".m4a");
  test_support::write_mp4(m4a, {S("Title"), huge, {}, {}});
  const std::filesystem::path files[] = {mp3, flac, ogg, m4a};
  for (const auto& file : files) {
    EXPECT_FALSE(tag_reader::read(file, false)) << file;
    EXPECT_EQ(info(file), track(nullptr, nullptr)) << file;
  }
  // The same files with texts of a real size are read.
  test_support::write_id3v2(mp3, {S("Title"), S("Artist"), {}, {}});
  test_support::write_xiph(flac, {S("Title"), S("Artist"), {}, {}});
  test_support::write_xiph(ogg, {S("Title"), S("Artist"), {}, {}});
  test_support::write_mp4(m4a, {S("Title"), S("Artist"), {}, {}});
  for (const auto& file : files) EXPECT_EQ(info(file), track("Title", "Artist")) << file;
}

TEST_F(TagFiles, EveryContainer) {
  const TagFields all{S("T \u00e9"), S("A"), S("Al"), S("AA")};
  for (const char* ext : {".flac", ".ogg", ".m4a"}) {
    const auto f = test_support::make_audio(dir.path(), "all", ext);
    EXPECT_EQ(text(f), (tags::Tags{}));
    if (std::string_view(ext) == ".m4a") test_support::write_mp4(f, all);
    else test_support::write_xiph(f, all);
    EXPECT_EQ(text(f), (tags::Tags{S("T \u00e9"), S("A"), S("Al"), S("AA")})) << ext;
  }
  const auto wav = test_support::make_audio(dir.path(), "info", ".wav");
  test_support::write_riff_info(wav, {S("Wave Title"), S("Wave Artist"), {}, {}});
  EXPECT_EQ(info(wav), track("Wave Title", "Wave Artist"));
}

TEST_F(TagFiles, TypeComesFromTheContent) {
  const auto flac = test_support::make_audio(dir.path(), "real", ".flac");
  test_support::write_xiph(flac, {S("Flac Title"), {}, {}, {}});
  const auto named_mp3 = dir.path() / "misnamed.mp3";
  std::filesystem::copy_file(flac, named_mp3);
  auto opened = tags::open(named_mp3, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file.type, tag_reader::FileType::flac);
  EXPECT_EQ(opened->text().title, "Flac Title");
}

TEST_F(TagFiles, NoUsableFile) {
  test_support::write_file(dir.path() / "notes.mp3", "just some text, no audio at all");
  test_support::write_file(dir.path() / "empty.flac", "");
  for (const auto& p : {dir.path(), dir.path() / "notes.mp3", dir.path() / "empty.flac", dir.path() / "missing.mp3"}) {
    EXPECT_EQ(info(p), track(nullptr, nullptr)) << p;
  }
  // A damaged file: the first half of a tagged FLAC.
  const auto flac = test_support::make_audio(dir.path(), "cut", ".flac");
  test_support::write_xiph(flac, {S("T"), {}, {}, {}});
  auto bytes = test_support::read_file(flac);
  test_support::write_file(flac, bytes.substr(0, 60));
  EXPECT_EQ(info(flac)["artist"], nullptr);
}

// The smallest ASF file TagLib takes: a header with file and stream properties, an extended
// content description announcing `extended` attributes and a header extension holding a
// metadata library object announcing `library` attributes, each in no more bytes than its
// count field. The object that announces too much comes last, where its attributes are
// parsed from the end of the file and the file still counts as valid.
std::string asf_file(unsigned extended, unsigned library) {
  auto le = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  auto guid = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const std::string file_properties = guid("a1dcab8c47a9cf118ee400c00c205365") + le(24 + 80, 8) + std::string(80, '\0');
  const std::string stream_properties = guid("9107dcb7b7a9cf118ee600c00c205365") + le(24 + 70, 8) + std::string(70, '\0');
  const std::string metadata_library = guid("941c23449894d149a1411d134e457054") + le(26, 8) + le(library, 2);
  const std::string header_extension = guid("b503bf5f2ea9cf118ee300c00c205365") + le(46 + metadata_library.size(), 8) +
                                       std::string(16, '\0') + le(6, 2) + le(metadata_library.size(), 4) +
                                       metadata_library;
  const std::string extended_content = guid("40a4d0d207e3d21197f000a0c95ea850") + le(26, 8) + le(extended, 2);
  const std::string body = file_properties + stream_properties +
                           (library ? extended_content + header_extension : header_extension + extended_content);
  return guid("3026b2758e66cf11a6d900aa0062ce6c") + le(30 + body.size(), 8) + le(4, 4) + "\x01\x02" + body;
}

TEST_F(TagFiles, AsfHeaderIsCheckedBeforeItIsRead) {
  const auto wma = dir.path() / "real.wma";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=duration=0.2 "
                         "-c:a wmav2 -metadata title='Wma Title' -metadata artist='Wma Artist' '" +
                         wma.string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(info(wma), track("Wma Title", "Wma Artist"));

  // A small file with honest counts is read; one whose header objects announce 65535
  // attributes where none fit is damaged and never handed to TagLib (which would spend a
  // noticeable time and some 60 MiB on each such object).
  const auto honest = tag_reader::read_bytes(asf_file(0, 0), "a.wma", true);
  ASSERT_TRUE(honest);
  EXPECT_EQ(honest->type, tag_reader::FileType::asf);
  for (const auto& [extended, library] : {std::pair{0xFFFFu, 0u}, std::pair{0u, 0xFFFFu}}) {
    EXPECT_FALSE(tag_reader::read_bytes(asf_file(extended, library), "a.bin", true)) << extended << " " << library;
  }
  const auto crafted = dir.path() / "crafted.wma";
  test_support::write_file(crafted, asf_file(0, 0xFFFF));
  EXPECT_FALSE(tag_reader::read(crafted, true));
  EXPECT_EQ(info(crafted), track(nullptr, nullptr));
}

TEST_F(TagFiles, PlaylistHint) {
  const std::string stream = "http://radio.example/live";
  auto q = queue({{stream, "Band \u2013 Song"},
                  {"http://x/2", "Band - Song - Live"},
                  {"http://x/3", "unknown - Song"},
                  {"http://x/4", "-"}});
  EXPECT_EQ(tags::get_track_info(stream, q), track("Song", "Band"));
  EXPECT_EQ(tags::get_track_info("http://x/2", q), track("Song - Live", "Band"));
  EXPECT_EQ(tags::get_track_info("http://x/3", q), track("Song", nullptr));
  EXPECT_EQ(tags::get_track_info("http://x/4", q), track(nullptr, nullptr));
  EXPECT_FALSE(tags::playlist_hint(q, "http://x/4"));
  EXPECT_FALSE(tags::playlist_hint(q, "http://elsewhere"));
  EXPECT_FALSE(tags::playlist_hint({}, stream));

  // The file's own title wins; the playlist fills the missing artist.
  const auto mp3 = test_support::make_audio(dir.path(), "titled", ".mp3");
  test_support::write_id3v2(mp3, {S("Own Title"), {}, {}, {}});
  EXPECT_EQ(info(mp3, queue({{mp3.string(), "Band - Other"}})), track("Own Title", "Band"));
  // A directory or an unreadable file with a hint: the hint alone.
  EXPECT_EQ(info(dir.path(), queue({{dir.path().string(), "Band - Song"}})), track("Song", "Band"));
}

}  // namespace
