#include <filesystem>

#include <gtest/gtest.h>

#include "media/media_location.hpp"
#include "support/support.hpp"

using media_location::resolve_media_path;
namespace fs = std::filesystem;

TEST(ResolveMediaPath, QuotesAndBlanksAreStripped) {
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
  const auto real = fs::canonical(dir.path());
  fs::create_directories(real / "media");
  test_support::write_file(real / "media" / "clip.mp4", "x");
  fs::create_symlink(real / "media", real / "link");

  EXPECT_EQ(resolve_media_path("link/../media/./clip.mp4", real), (real / "media" / "clip.mp4").string());
  EXPECT_EQ(resolve_media_path(" 'link/clip.mp4' ", real), (real / "media" / "clip.mp4").string());
  // A file that does not exist: the joined path, exactly as given.
  EXPECT_EQ(resolve_media_path("media/../missing.mp4", real), (real / "media/../missing.mp4").string());
}
