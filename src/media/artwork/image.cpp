/*
 * Recognises five picture formats by their leading bytes and reads width and height from the
 * header without decoding the image. dimensions() asks sniff() for the format, then passes the
 * bytes to that format's reader, which relies on the signature having been checked. Each reader
 * tests the length before it touches a field, and a zero width or height counts as no size.
 */
#include "media/artwork/image.hpp"

#include <cstdlib>

namespace artwork::image {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Readers that the callers guard with an explicit length check; `at` stays inside `b`.
std::uint32_t u8(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
// The first byte is the high one: 0x01 0x2C gives 300. The wider readers are put together from the
// narrower ones.
std::uint32_t be16(std::string_view b, std::size_t at) { return u8(b, at) << 8 | u8(b, at + 1); }
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) { return u8(b, at) | u8(b, at + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | u8(b, at + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

std::optional<Size> nonzero(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> png(std::string_view b) {
  // An 8-byte signature and a 4-byte chunk length come before the chunk name, so width and height
  // start at 16 and 20.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return nonzero(be32(b, 16), be32(b, 20));
}

std::optional<Size> gif(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  return nonzero(le16(b, 6), le16(b, 8));
}

std::optional<Size> webp(std::string_view b) {
  if (b.size() < 16) return std::nullopt;
  const auto chunk = b.substr(12, 4);
  if (chunk == "VP8X") {
    if (b.size() < 30) return std::nullopt;
    // The canvas size is stored minus one in 24 bits, so a stored 1919 means 1920.
    return nonzero(1 + le24(b, 24), 1 + le24(b, 27));
  }
  if (chunk == "VP8L") {
    if (b.size() < 25 || u8(b, 20) != 0x2F) return std::nullopt;
    // Width and height are packed as two 14-bit values, each minus one, with the width in the low
    // bits.
    const auto bits = le32(b, 21);
    return nonzero(1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF));
  }
  if (chunk == "VP8 ") {
    if (b.size() < 30 || u8(b, 23) != 0x9D || u8(b, 24) != 0x01 || u8(b, 25) != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint and not part of the size.
    return nonzero(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  return std::nullopt;
}

// A negative bitmap height means the rows run top to bottom. The 64-bit step lets even the lowest
// 32-bit value be negated, giving 2147483648.
std::uint32_t magnitude(std::uint32_t raw) {
  const auto v = static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
  return static_cast<std::uint32_t>(v < 0 ? -v : v);
}

std::optional<Size> bmp(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  // The header's own size selects the layout: 12 has 16-bit fields, 40 or more has signed 32-bit
  // ones.
  const auto header = le32(b, 14);
  if (header == 12) {
    if (b.size() < 22) return std::nullopt;
    return nonzero(le16(b, 18), le16(b, 20));
  }
  if (header >= 40) {
    if (b.size() < 26) return std::nullopt;
    return nonzero(magnitude(le32(b, 18)), magnitude(le32(b, 22)));
  }
  return std::nullopt;
}

// Walks the marker segments after the two-byte start marker until a frame header gives the size.
std::optional<Size> jpeg(std::string_view b) {
  const std::size_t n = b.size();
  std::size_t pos = 2;
  for (;;) {
    while (pos < n && u8(b, pos) != 0xFF) ++pos;
    if (pos >= n) return std::nullopt;
    // A marker may be padded with extra 0xFF bytes, so the code is the first byte that differs.
    std::size_t i = pos;
    while (i < n && u8(b, i) == 0xFF) ++i;
    if (i >= n) return std::nullopt;
    const auto code = u8(b, i);
    // These codes carry no length field, so only the code itself is stepped over.
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      pos = i + 1;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return std::nullopt;
    // C4, C8 and CC lie in this range but do not start a frame.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (i + 8 > n) return std::nullopt;
      // After the code come two length bytes and one precision byte, then the height before the
      // width.
      return nonzero(be16(b, i + 6), be16(b, i + 4));
    }
    if (i + 3 > n) return std::nullopt;
    const auto length = be16(b, i + 1);
    if (length < 2) return std::nullopt;
    // The length includes its own two bytes: with the code at 3 and length 16, the next segment
    // starts at 20.
    pos = i + 1 + length;
  }
}

}  // namespace

std::optional<Kind> sniff(std::string_view b) {
  if (b.size() < 3) return std::nullopt;
  if (b.starts_with("\xFF\xD8\xFF")) return Kind::jpeg;
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) return Kind::png;
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return Kind::gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::webp;
  // A bitmap under 26 bytes is not recognised, although the 12-byte header form needs only 22 to
  // give a size.
  if (b.size() >= 26 && b.starts_with("BM")) return Kind::bmp;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(std::string_view bytes) {
  const auto kind = sniff(bytes);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::jpeg: return jpeg(bytes);
    case Kind::png: return png(bytes);
    case Kind::gif: return gif(bytes);
    case Kind::webp: return webp(bytes);
    case Kind::bmp: return bmp(bytes);
  }
  return std::nullopt;
}

std::string_view mime(Kind kind) {
  switch (kind) {
    case Kind::jpeg: return "image/jpeg";
    case Kind::png: return "image/png";
    case Kind::gif: return "image/gif";
    case Kind::webp: return "image/webp";
    case Kind::bmp: return "image/bmp";
  }
  return "application/octet-stream";
}

}  // namespace artwork::image
