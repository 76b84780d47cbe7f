#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

// One U+FFFD per maximal subpart: what LibVLC's texts, the page's request paths and the
// playlists all get.
TEST(Text, InvalidUtf8IsReplacedPerMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},     // a truncated sequence is one subpart
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::utf8_lossy(in), out) << in;
    EXPECT_EQ(text::is_utf8(in), in == out) << in;
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\xC2\xA0x y\xE3\x80\x80\n", "x y"},
      {"\u3000\t Song \u00a0\n", "Song"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // ZERO WIDTH SPACE is not White_Space
      {"\x80 ", "\x80"},                         // an ill-formed byte ends the trim
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
  EXPECT_EQ(text::space_at("a\xC2\xA0" "b", 1), 2u);
  EXPECT_EQ(text::space_at("ab", 1), 0u);
}

TEST(Text, PercentDecodeKeepsWhatIsNoEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"A%20B", "A B"}, {"x%4", "x%4"}, {"%G1", "%G1"}, {"%e9", "\xE9"}, {"a+b%", "a+b%"}, {"%41%4a%4A", "AJJ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::percent_decode(in), out) << in;
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_TRUE(text::starts_with_ascii_ci("UDP://x", "udp://"));
  EXPECT_FALSE(text::starts_with_ascii_ci("ud", "udp://"));
  EXPECT_FALSE(text::starts_with_ascii_ci("\xC3\x9C" "dp://", "udp://"));
}

}  // namespace
