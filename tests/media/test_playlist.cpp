/*
 * Follows a playlist from its path and bytes to its entries: which paths count as playlists, how
 * bytes become UTF-8, how lines become titles, durations and locations, and how a file is loaded.
 * The parser and the loader answer with a variant that holds a list, a marker that the text is not
 * a list, or a LoadError; two small helpers unpack it, so a wrong alternative shows up as a failed
 * check. Parsing takes its base folder as an argument, so those rules are tested without files.
 * The fixture near the end writes real files for the size limit, the read errors and the whole way
 * from bytes to entries.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "media/playlist.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using playlist::LoadError;

namespace {

using Kind = LoadError::Kind;

// The reference points into the given outcome, so a caller that passes a temporary has to copy the
// list or finish with it in the same expression. For another alternative the test is marked as
// failed but runs on with an empty list; that list is static so that the returned reference stays
// valid.
const playlist::Playlist& as_list(const playlist::Outcome& o) {
  static const playlist::Playlist none;
  if (auto* p = std::get_if<playlist::Playlist>(&o)) return *p;
  ADD_FAILURE() << "not a playlist (index " << o.index() << ")";
  return none;
}

// A list and the not-a-list marker both give nullopt, so comparing the result with a Kind fails
// cleanly instead of throwing.
std::optional<Kind> error_kind(const playlist::Outcome& o) {
  if (auto* e = std::get_if<LoadError>(&o)) return e->kind;
  return std::nullopt;
}

// The default folder need not exist on disk: entries are joined to it as text, so song.mp3 becomes
// /lists/song.mp3.
playlist::Outcome parse_at(std::string_view text, std::optional<std::string_view> base = "/lists") {
  return playlist::parse(text, base);
}

TEST(PlaylistPath, RecognisesM3uFilesAndAddresses) {
  struct Case {
    const char* text;
    bool playlist;
  };
  // Blanks around the path, a trailing slash and the case of the extension do not matter. The name
  // .m3u has no extension, while ..m3u is a name of one dot followed by the extension. A network
  // address is refused even when it ends in .m3u.
  const Case cases[] = {
      {"  /music/list.M3U8  ", true},
      {"/music/list.m3u", true},
      {"FILE:///music/list.m3u", true},
      {"file:///music/list.m3u8", true},
      {"list.m3u", true},
      {"/music/a.b.m3u/", true},
      {"/music/..m3u", true},
      {"http://example.com/list.m3u", false},
      {"/music/.m3u", false},
      {"/music/list.m3u.mp3", false},
      {"/music/m3u", false},
      {"/music/list.m3u\xE2\x80\x83", true},  // EM SPACE is white space
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(playlist::is_playlist_path(c.text), c.playlist) << c.text;
}

TEST(PlaylistDecode, Encodings) {
  struct Case {
    const char* what;
    // A std::string with an explicit length is needed for rows with zero bytes, where a plain C
    // string would end early. The literals are split in places because a hex escape would
    // otherwise swallow a following letter such as a or b.
    std::string bytes;
    std::string text;
  };
  // A byte order mark settles the encoding. Without one, valid UTF-8 stays as it is, and anything
  // else is read as Windows-1252 from start to end. After a UTF-8 mark there is no such fallback:
  // bad bytes turn into U+FFFD. For the surrogate pair D83D DE00 the sum is 0x10000 + (0x3D << 10)
  // + 0x200 = 0x1F600.
  const Case cases[] = {
      {"UTF-16LE with a stray byte", std::string("\xFF\xFE" "a\0" "\x01", 5), "a"},
      {"UTF-16BE", std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {"UTF-16LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"UTF-16LE unpaired surrogates", std::string("\xFF\xFE\x00\xDC" "a\0" "\x00\xD8", 8), "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"not UTF-8: Windows-1252 quotes", "\x93" "A\x94", "\xE2\x80\x9C" "A\xE2\x80\x9D"},
      {"unassigned 81 is U+0081", "\x81", "\xC2\x81"},
      {"the other C1 holes", "\x8D\x8F\x90\x9D", "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"80 85 92 9F", "\x80\x85\x92\x9F", "\xE2\x82\xAC\xE2\x80\xA6\xE2\x80\x99\xC5\xB8"},
      {"Latin-1 range", "caf\xE9", "caf\xC3\xA9"},
      {"UTF-8 without BOM unchanged", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"BOM is dropped", "\xEF\xBB\xBFx", "x"},
      // Maximal subparts: a truncated 3-byte sequence is one U+FFFD, a bad lead byte one each.
      {"BOM then truncated sequence", "\xEF\xBB\xBF" "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"BOM then bad lead bytes", "\xEF\xBB\xBF\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"BOM then surrogate encoding", "\xEF\xBB\xBF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"BOM then F4 90", "\xEF\xBB\xBF\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"BOM then F1 80 80 and end", "\xEF\xBB\xBF\xF1\x80\x80", "\xEF\xBF\xBD"},
      // The example the Unicode standard gives for maximal subparts.
      {"standard's example", "\xEF\xBB\xBF" "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
      {"two bytes EF BB only", "\xEF\xBB", "\xC3\xAF\xC2\xBB"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(playlist::decode(c.bytes), c.text) << c.what;
}

TEST(PlaylistParse, ExtinfVariants) {
  struct Case {
    const char* extinf;
    const char* title;
    std::optional<double> duration;
  };
  // The title starts after the first comma outside quotes, so the comma in tvg-name="a, b" is
  // passed over. A duration has to be a finite number above zero with nothing but attributes after
  // a blank; 0, -1, nan, 12s and 1e400, which is beyond the range of a double, leave it unset
  // while the title is still used.
  const Case cases[] = {
      {"#EXTINF:-1,Station", "Station", std::nullopt},
      {"#EXTINF:215.5 tvg-name=\"a, b\",Artist - Title", "Artist - Title", 215.5},
      {"#EXTINF:10,\"x, y\"", "\"x, y\"", 10.0},
      {"#EXTINF:123", "song.mp3", 123.0},  // no title: the display name
      {"#EXTINF:0,Zero", "Zero", std::nullopt},
      {"#EXTINF:nan,N", "N", std::nullopt},
      {"#EXTINF:inf,I", "I", std::nullopt},
      {"#EXTINF:1e400,Huge", "Huge", std::nullopt},
      {"#EXTINF:+2.5e1,Plus", "Plus", 25.0},
      {"#EXTINF:12s,Unit", "Unit", std::nullopt},
      {"#extinf:  7 ,  Spaced  ", "Spaced", 7.0},
      {"#EXTINF:5,Rock &amp; Roll", "Rock & Roll", 5.0},
      {"#EXTINF:5,", "song.mp3", 5.0},
  };
  for (const auto& c : cases) {
    // Plain auto copies the list; a reference would dangle, since the outcome it points into is
    // gone after this statement.
    auto list = as_list(parse_at(std::string(c.extinf) + "\nsong.mp3\n"));
    ASSERT_EQ(list.entries.size(), 1u) << c.extinf;
    EXPECT_EQ(list.entries[0].title, c.title) << c.extinf;
    EXPECT_EQ(list.entries[0].duration, c.duration) << c.extinf;
  }
}

TEST(PlaylistParse, PendingExtinfRecord) {
  auto list = as_list(parse_at(
      "#EXTM3U\r\n#EXTINF:1,First\r\n#EXTINF:2,Second\r\na.mp3\r\n"
      "#EXTINF:3,Kept\n# a comment\nb.mp3\n"
      "#EXTINF:4,Used up\n\"\"\nc.mp3\n"
      "#EXTINF:5,Gone\nfile://server\nd.mp3\n"));
  ASSERT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(list.entries[0].title, "Second");
  EXPECT_EQ(list.entries[0].duration, 2.0);
  EXPECT_EQ(list.entries[1].title, "Kept");
  EXPECT_EQ(list.entries[2].title, "c.mp3");  // the quotes-only line used the record up
  EXPECT_FALSE(list.entries[2].duration);
  EXPECT_EQ(list.entries[3].title, "d.mp3");  // so did an unresolvable file address
}

TEST(PlaylistParse, EntryResolution) {
  struct Case {
    const char* line;
    const char* location;
  };
  // Backslashes turn into slashes first, then the line is joined to the folder and normalized:
  // sub/../../up.mp3 becomes /lists/sub/../../up.mp3 and then /up.mp3. A drive path does not start
  // with a slash, so it is joined like a relative name. Network addresses keep their query and
  // fragment.
  const Case cases[] = {
      {"song.mp3", "/lists/song.mp3"},
      {"..\\other\\b.mp3", "/other/b.mp3"},
      {"/abs/./c.mp3", "/abs/c.mp3"},
      {"  \" d.mp3 \"  ", "/lists/d.mp3"},
      {"http://host/a.mp3?x=1&y=2#t", "http://host/a.mp3?x=1&y=2#t"},
      {"C:\\Music\\e.mp3", "/lists/C:/Music/e.mp3"},
      {"file:///tmp/My%20Song.mp3", "/tmp/My Song.mp3"},
      {"rtsp://cam/live", "rtsp://cam/live"},
      {"udp://@239.1.1.1:1234", "udp://@239.1.1.1:1234"},
      {"sub/../../up.mp3", "/up.mp3"},
  };
  for (const auto& c : cases) {
    auto list = as_list(parse_at(std::string(c.line) + "\n"));
    ASSERT_EQ(list.entries.size(), 1u) << c.line;
    EXPECT_EQ(list.entries[0].location, c.location) << c.line;
  }
  // Without a folder a relative entry stays as written.
  auto list = as_list(playlist::parse("sub\\x.mp3\n./y.mp3", std::nullopt));
  ASSERT_EQ(list.entries.size(), 2u);
  // Backslashes are converted even without a folder, but ./ in the next entry is not normalized
  // away.
  EXPECT_EQ(list.entries[0].location, "sub/x.mp3");
  EXPECT_EQ(list.entries[1].location, "./y.mp3");
}

TEST(PlaylistParse, NameAndTags) {
  // The second, empty #PLAYLIST: line does not wipe the name already found. With two non-empty
  // names the later one wins, as the One and Two case below shows.
  auto list = as_list(parse_at("#PLAYLIST:  Rock &amp; Roll \n#PLAYLIST:\na.mp3\n"));
  EXPECT_EQ(list.name, "Rock & Roll");
  EXPECT_FALSE(as_list(parse_at("a.mp3\n")).name);
  EXPECT_EQ(as_list(parse_at("#playlist:One\n#PLAYLIST:Two\na.mp3")).name, "Two");
  // Leading BOMs (U+FEFF, possibly several) are skipped.
  EXPECT_EQ(as_list(parse_at("\xEF\xBB\xBF\xEF\xBB\xBF" "a.mp3")).entries[0].location, "/lists/a.mp3");
}

TEST(PlaylistParse, HlsAnywhereIsNotAList) {
  // The HLS tag comes in lower case and after twenty ordinary entries, so the parser must look
  // through the whole text and drop what it has already collected.
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 20; ++i) text += "e" + std::to_string(i) + ".mp3\n";
  text += "#ext-x-stream-inf:BANDWIDTH=1\nlow.m3u8\n";
  EXPECT_TRUE(std::holds_alternative<playlist::NotAList>(parse_at(text)));
}

TEST(PlaylistParse, EntryLimit) {
  std::string text;
  for (std::size_t i = 0; i < playlist::kMaxEntries; ++i) text += "e" + std::to_string(i) + ".mp3\n";
  auto outcome = parse_at(text);
  // The number is written out instead of using kMaxEntries, so a change of the constant is noticed
  // here.
  EXPECT_EQ(as_list(outcome).entries.size(), 5000u);
  // Any entry line after 5000 entries is refused, even one that would have been skipped.
  EXPECT_EQ(error_kind(parse_at(text + "one-more.mp3\n")), Kind::too_many);
  // This line would yield no entry, so the limit has to be checked before the line is resolved.
  EXPECT_EQ(error_kind(parse_at(text + "\"\"\n")), Kind::too_many);
  EXPECT_EQ(as_list(parse_at(text + "#EXTINF:1,tag lines are fine\n")).entries.size(), 5000u);
}

TEST(PlaylistParse, EmptyLists) {
  // Lines that resolve to nothing do not count, so a text made of nothing but such lines is as
  // empty as one without lines.
  for (const char* text : {"", "#EXTM3U\n", "\n\r\n  \n", "\"\"\n\" \"\nfile://\nfile://server\n"})
    EXPECT_EQ(error_kind(parse_at(text)), Kind::empty) << text;
}

TEST(PlaylistUnescape, CharacterReferences) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The text is read once, so &amp;lt; ends as &lt; and is not decoded a second time. Names are
  // case-sensitive. References to control characters, surrogates and values above 0x10FFFF stay as
  // written; 1234567 is above that bound, which is 1114111. A plus sign before the digits is
  // accepted, a minus sign is not.
  const Case cases[] = {
      {"&amp;lt;", "&lt;"},        {"&#65;&#x42;&#X43;", "ABC"}, {"&#+65;", "A"},
      {"&#9;", "&#9;"},            {"&#128;", "&#128;"},         {"&#x110000;", "&#x110000;"},
      {"&LT;", "&LT;"},            {"&abcdefghi;", "&abcdefghi;"}, {"AT&T", "AT&T"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"}, {"&#xD800;", "&#xD800;"}, {"&#;", "&#;"},
      {"&#+;", "&#+;"},            {"&#x;", "&#x;"},             {"&;", "&;"},
      {"&&amp;", "&&"},            {"&#x1F600;", "\xF0\x9F\x98\x80"}, {"&#32;", " "},
      {"&#x7F;", "&#x7F;"},        {"&#xA0;", "\xC2\xA0"},       {"&#-1;", "&#-1;"},
      {"&#1234567;", "&#1234567;"}, {"tail&", "tail&"},
  };
  for (const auto& c : cases) EXPECT_EQ(playlist::unescape(c.in), c.out) << c.in;
}

class PlaylistLoad : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
  // another.
  test_support::TempDir dir;
  fs::path file(const std::string& name, std::string_view bytes) {
    auto p = dir.path() / name;
    test_support::write_file(p, bytes);
    return p;
  }
};

TEST_F(PlaylistLoad, ResolvesAgainstItsFolder) {
  auto p = file("a.m3u", "#PLAYLIST:Mine\nsong.mp3\n../up.mp3\n");
  auto list = as_list(playlist::load("  " + p.string() + "  "));
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].location, (dir.path() / "song.mp3").string());
  // The .. is removed as text, so the parent of the folder name as given is expected, without
  // following symlinks.
  EXPECT_EQ(list.entries[1].location, (dir.path().parent_path() / "up.mp3").string());
  EXPECT_EQ(list.name, "Mine");
  // The same through a file:// address, with an escape.
  auto q = file("b c.m3u8", "x.mp3\n");
  auto via_url = as_list(playlist::load("file://" + dir.path().string() + "/b%20c.m3u8"));
  EXPECT_EQ(via_url.entries.at(0).location, (dir.path() / "x.mp3").string());
}

TEST_F(PlaylistLoad, SizeLimit) {
  // A sparse file of exactly 16 MiB: zeros are valid UTF-8 and one long line.
  auto exact = dir.path() / "exact.m3u";
  auto over = dir.path() / "over.m3u";
  for (auto [p, size] : {std::pair{exact, playlist::kMaxBytes}, std::pair{over, playlist::kMaxBytes + 1}}) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way sets its size without writing 16 MiB of data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  auto read = playlist::load(exact.string());
  ASSERT_TRUE(std::holds_alternative<playlist::Playlist>(read));
  // Zero bytes are not stripped as blanks, so the long line still counts as one entry.
  EXPECT_EQ(as_list(read).entries.size(), 1u);
  EXPECT_EQ(error_kind(playlist::load(over.string())), Kind::too_large);
  // Refused by its size alone: an unreadable file of that size still says too large.
  ::chmod(over.c_str(), 0);
  // For an ordinary user, opening the file first would give unreadable here, so the size must be
  // looked up before the open.
  EXPECT_EQ(error_kind(playlist::load(over.string())), Kind::too_large);
}

TEST_F(PlaylistLoad, Unreadable) {
  auto missing = dir.path() / "missing.m3u";
  EXPECT_EQ(playlist::load(missing.string()),
            playlist::Outcome(LoadError{Kind::unreadable, "No such file or directory (os error 2)"}));
  fs::create_directory(dir.path() / "folder.m3u");
  EXPECT_EQ(playlist::load((dir.path() / "folder.m3u").string()),
            playlist::Outcome(LoadError{Kind::unreadable, "Is a directory (os error 21)"}));
  EXPECT_EQ(playlist::load(" file://server "),
            playlist::Outcome(LoadError{Kind::unreadable, "not a file address: file://server"}));
  // The length of 12 keeps the zero byte in the string. Passed on as a C string, the path would
  // end at /tmp/a and name a different file.
  EXPECT_EQ(error_kind(playlist::load(std::string("/tmp/a\0b.m3u", 12))), Kind::unreadable);
  // A FIFO named like a playlist would block the caller for as long as nobody writes to it.
  auto fifo = dir.path() / "pipe.m3u";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(playlist::load(fifo.string()), playlist::Outcome(LoadError{Kind::unreadable, "not a regular file"}));
}

TEST_F(PlaylistLoad, DecodesBeforeParsing) {
  // UTF-16LE with BOM, CR LF line ends.
  std::string utf16 = "\xFF\xFE";
  // UTF-16LE stores the low byte first, so for characters below 0x100 it is the character's byte
  // followed by a zero: E9 becomes E9 00.
  for (char c : std::string("#EXTINF:3,T\xE9st\r\nx.mp3\r\n")) {
    utf16.push_back(c == '\xE9' ? '\xE9' : c);
    utf16.push_back('\0');
  }
  auto list = as_list(playlist::load(file("u16.m3u", utf16).string()));
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].title, "T\xC3\xA9st");
  // Windows-1252 title.
  auto cp = as_list(playlist::load(file("cp.m3u", "#EXTINF:1,\x93Hi\x94\nx.mp3\n").string()));
  EXPECT_EQ(cp.entries.at(0).title, "\xE2\x80\x9CHi\xE2\x80\x9D");
}

}  // namespace
