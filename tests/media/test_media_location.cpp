/*
 * Checks how a media argument becomes a location: quotes and blanks come off, a relative name is
 * joined to a folder, and addresses pass through. Further tests cover telling network addresses
 * from paths, turning file URLs into paths, and picking the name to show. Apart from the joining
 * test, which needs real files and a symlink, they work on plain strings.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "media/media_location.hpp"
#include "support/support.hpp"

using media_location::resolve_media_path;
namespace fs = std::filesystem;

TEST(ResolveMediaPath, QuotesAndBlanksAreStripped) {
  // With no working folder nothing is joined, so the rows show the stripping alone. Directly
  // nested quotes come off pair by pair, but blanks inside a pair end the unquoting.
  const std::optional<fs::path> none;
  struct Case {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"  \"/media/a b.mp4\"  ", "/media/a b.mp4"},
      {"'/media/x.mp3'", "/media/x.mp3"},
      {"\"'/media/x.mp3'\"", "/media/x.mp3"},
      {"\" '/media/x.mp3' \"", "'/media/x.mp3'"},  // blanks between the quotes keep the inner ones
      {"\xC2\xA0/media/nbsp.mp3\xE3\x80\x80", "/media/nbsp.mp3"},  // no-break and ideographic spaces
      {"\"\"", ""},
      {"\"''\"", ""},
      {"' \"\" '", "\"\""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_media_path(c.argument, none), c.expected) << c.argument;
}

TEST(ResolveMediaPath, AddressesAndAbsolutePathsStayAsGiven) {
  test_support::TempDir dir;
  EXPECT_EQ(resolve_media_path("http://host/a/../b.mp3", dir.path()), "http://host/a/../b.mp3");
  EXPECT_EQ(resolve_media_path("udp://@239.1.1.1:1234", dir.path()), "udp://@239.1.1.1:1234");
  EXPECT_EQ(resolve_media_path("weird/path://x", dir.path()), "weird/path://x");
  EXPECT_EQ(resolve_media_path("/abs/../path.mp4", dir.path()), "/abs/../path.mp4");
  // Without a working folder a relative name is used as it is.
  EXPECT_EQ(resolve_media_path("movie.mp4", std::nullopt), "movie.mp4");
}

TEST(ResolveMediaPath, RelativeNamesAreJoinedAndCanonical) {
  test_support::TempDir dir;
  // The temporary folder may itself lie behind a symlink; without canonical() here the expected
  // paths could differ from the resolved ones.
  const auto real = fs::canonical(dir.path());
  fs::create_directories(real / "media");
  test_support::write_file(real / "media" / "clip.mp4", "x");
  fs::create_symlink(real / "media", real / "link");

  EXPECT_EQ(resolve_media_path("link/../media/./clip.mp4", real), (real / "media" / "clip.mp4").string());
  EXPECT_EQ(resolve_media_path(" 'link/clip.mp4' ", real), (real / "media" / "clip.mp4").string());
  // A file that does not exist: the joined path, exactly as given.
  EXPECT_EQ(resolve_media_path("media/../missing.mp4", real), (real / "media/../missing.mp4").string());
}

TEST(MediaLocation, NetworkAddresses) {
  for (const char* yes : {"http://x", "rtsp://x", "udp://239.1.1.1:1234", "ab://x", "a+b-c.d://x", "HTTP://X"})
    EXPECT_TRUE(media_location::is_network_address(yes)) << yes;
  for (const char* no : {"x://y", "C://x", "1a://x", "/music/a://b", "", "://x", "a b://x", "plain"})
    EXPECT_FALSE(media_location::is_network_address(no)) << no;
}

TEST(MediaLocation, FileUrlToPath) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // A host other than localhost becomes the first folder of the path. The lone byte %E9 is not
  // valid UTF-8 and comes out as the two bytes C3 A9.
  const Case cases[] = {
      {"file:///Users/a/My%20Song.mp3", "/Users/a/My Song.mp3"},
      {"file://localhost/tmp/x.mp3", "/tmp/x.mp3"},
      {"file://LocalHost/tmp/x.mp3", "/tmp/x.mp3"},
      {"FILE:///tmp/x.mp3", "/tmp/x.mp3"},
      {"file:///tmp/caf%E9.mp3", "/tmp/caf\xC3\xA9.mp3"},
      {"file:///C:/Music/a.mp3", "C:/Music/a.mp3"},
      {"file:///C|/Music/a.mp3", "C:/Music/a.mp3"},
      {"file://server/share/a.mp3", "/server/share/a.mp3"},
      {"file:///a/./b/../c.mp3", "/a/c.mp3"},
      {"file:///dir%5Cx.mp3", "/dir/x.mp3"},
      {"file://server", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_location::file_url_to_path(c.url), c.path) << c.url;
}

TEST(MediaLocation, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Works on the text alone. In /a/b/../../.. the first two .. cancel b and a, and the third
  // stays, even at the root.
  const Case cases[] = {{"/a/b/../../..", "/.."}, {"a/../..", ".."}, {"./x", "x"},   {"//a//b/", "/a/b"},
                        {"/", "/"},              {"", ""},          {"../../a", "../../a"}, {"a/./b/.", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(media_location::normalize(c.in), c.out) << c.in;
}

TEST(MediaLocation, DisplayName) {
  struct Case {
    const char* location;
    const char* name;
  };
  // The last segment is cut out before decoding, so a%2Fb yields a/b and not b. An escape that
  // does not decode to UTF-8 stays as written.
  const Case cases[] = {
      {"http://host/dir/My%20Song.mp3?x=1#t", "My Song.mp3"},
      {"http://host/dir/", "dir"},
      {"udp://239.1.1.1:1234", "239.1.1.1:1234"},
      {"http://host/caf%E9.mp3", "caf%E9.mp3"},
      {"/music/a.mp3", "a.mp3"},
      {"C:\\music\\a.mp3", "a.mp3"},
      {"///", "///"},
      {"http://host/a%2Fb", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_location::display_name(c.location), c.name) << c.location;
}
