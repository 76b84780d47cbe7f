// Picture formats and sizes from the bytes: real files from ImageMagick and hand-made
// headers for the corners, and every prefix of every picture read safely.

#include <gtest/gtest.h>

#include "media/artwork/image.hpp"
#include "support/support.hpp"
#include "support/tag_fixtures.hpp"

using artwork::image::dimensions;
using artwork::image::Kind;
using artwork::image::sniff;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string bmp(std::uint32_t header, std::int32_t w, std::int32_t h, std::size_t total = 54) {
  std::string b = "BM" + le32(static_cast<std::uint32_t>(total)) + le32(0) + le32(54) + le32(header);
  if (header == 12) b += le16(static_cast<std::uint32_t>(w)) + le16(static_cast<std::uint32_t>(h));
  else b += le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h));
  b.resize(std::max(b.size(), total), '\0');
  return b;
}

std::string jpeg_segment(unsigned char code, std::string payload) {
  return std::string("\xFF") + static_cast<char>(code) + be16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

std::string sof(unsigned char code, std::uint32_t w, std::uint32_t h) {
  return jpeg_segment(code, std::string("\x08", 1) + be16(h) + be16(w) + std::string("\x03\x01\x11\x00", 4));
}

TEST(Image, RealPictures) {
  test_support::TempDir dir;
  struct Case {
    const char* format;
    const char* options;
    Kind kind;
  };
  const Case cases[] = {
      {"jpg", "", Kind::jpeg},
      {"jpg", "-interlace Plane", Kind::jpeg},  // progressive: frame marker C2
      {"png", "", Kind::png},
      {"gif", "", Kind::gif},
      {"webp", "", Kind::webp},                                // VP8
      {"webp", "-define webp:lossless=true", Kind::webp},      // VP8L
      {"bmp", "", Kind::bmp},                                  // BITMAPV5 header
      {"bmp3", "", Kind::bmp},                                 // 40-byte header
      {"bmp2", "", Kind::bmp},                                 // 12-byte header
  };
  for (const auto& c : cases) {
    const auto bytes = test_support::make_picture(dir.path(), c.format, 37, 23, "blue", c.options);
    EXPECT_EQ(sniff(bytes), c.kind) << c.format << " " << c.options;
    EXPECT_EQ(dimensions(bytes), (Size{37, 23})) << c.format << " " << c.options;
    // No prefix of a real picture reads outside its bytes or invents a size.
    for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 700); ++n) {
      auto d = dimensions(std::string_view(bytes).substr(0, n));
      if (d) {
        EXPECT_EQ(*d, (Size{37, 23})) << c.format << " prefix " << n;
      }
    }
  }
}

TEST(Image, Sniff) {
  const std::pair<std::string, std::optional<Kind>> cases[] = {
      {"\xFF\xD8\xFF", Kind::jpeg},
      {"\xFF\xD8", std::nullopt},
      {std::string("\x89PNG\r\n\x1A\n", 8), Kind::png},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"GIF87a", Kind::gif},
      {"GIF89a", Kind::gif},
      {"GIF90a", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBP", 12), Kind::webp},
      {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {bmp(40, 1, 1, 26).substr(0, 26), Kind::bmp},
      {bmp(40, 1, 1).substr(0, 20), std::nullopt},  // "BM" but only 20 bytes
      {std::string("II*\0\x08\0\0\0", 8), std::nullopt},  // TIFF
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(sniff(bytes), kind) << bytes;
}

TEST(Image, HandMadeHeaders) {
  const std::string png_sig("\x89PNG\r\n\x1A\n", 8);
  const std::string soi("\xFF\xD8", 2);
  const std::string dht = jpeg_segment(0xC4, std::string(20, '\x01'));
  const std::pair<std::string, std::optional<Size>> cases[] = {
      // PNG: the first chunk must be IHDR.
      {png_sig + std::string("\0\0\0\x0DIHDR", 8) + std::string("\0\0\x01\x2C\0\0\0\xC8", 8), Size{300, 200}},
      {png_sig + std::string("\0\0\0\x0DsRGB", 8) + std::string("\0\0\x01\x2C\0\0\0\xC8", 8), std::nullopt},
      {png_sig + std::string("\0\0\0\x0DIHDR", 8) + std::string("\0\0\0\0\0\0\0\xC8", 8), std::nullopt},
      // BMP: top-down (negative height), 12-byte header, headers of unknown size.
      {bmp(40, 800, -600), Size{800, 600}},
      {bmp(12, 640, 480, 26), Size{640, 480}},
      {bmp(20, 640, 480), std::nullopt},
      {bmp(124, -5, 7), Size{5, 7}},
      // JPEG: a Huffman table before the frame header, fill bytes, restart markers.
      {soi + dht + sof(0xC0, 1024, 768), Size{1024, 768}},
      {soi + "\xFF\xFF\xFF" + sof(0xC2, 10, 20), Size{10, 20}},
      {soi + "\xFF\xD0\xFF\x01" + sof(0xC1, 3, 4), Size{3, 4}},
      {soi + jpeg_segment(0xDB, "x") + "\xFF\xDA" + sof(0xC0, 3, 4), std::nullopt},  // scan before any frame
      {soi + "\xFF\xE0\x00\x01" + sof(0xC0, 3, 4), std::nullopt},  // segment length below 2
      {soi + "\xFF\xE0\xFF\xFF", std::nullopt},                    // segment runs past the end
      {soi + sof(0xC0, 3, 4).substr(0, 7), std::nullopt},          // frame header cut short
      {soi + jpeg_segment(0xC8, "xx") + sof(0xC0, 3, 4), Size{3, 4}},  // C8 is not a frame
      // WebP: VP8X, VP8L with a bad signature byte, VP8 with a bad start code.
      {"RIFF" + le32(30) + "WEBPVP8X" + le32(10) + std::string(4, '\0') + std::string("\x1F\x03\0\x3F\x02\0", 6),
       Size{800, 576}},
      {"RIFF" + le32(30) + "WEBPVP8L" + le32(10) + std::string("\x2E\0\0\0\0", 5), std::nullopt},
      {"RIFF" + le32(30) + "WEBPVP8 " + le32(10) + std::string("\0\0\0\x9D\x01\x2B", 6) + le16(5) + le16(5),
       std::nullopt},
      {"RIFF" + le32(30) + "WEBPALPH" + std::string(20, '\x01'), std::nullopt},
      // GIF
      {"GIF89a" + le16(0) + le16(5), std::nullopt},
      {"GIF89a" + le16(7) + le16(5), Size{7, 5}},
  };
  int i = 0;
  for (const auto& [bytes, size] : cases) EXPECT_EQ(dimensions(bytes), size) << "case " << i++;
}

}  // namespace
