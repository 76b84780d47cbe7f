#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = utf8_sequence(bytes, i)) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

const app::EmbeddedFile* find_asset(std::span<const app::EmbeddedFile> files, std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with("/")) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) path = "index.html";
  else if (path.starts_with("/")) path.erase(0, 1);

  auto lookup = [&](const std::string& key) -> const app::EmbeddedFile* {
    for (const auto& f : files)
      if (f.key == key) return &f;
    return nullptr;
  };
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if (const auto* f = lookup(key)) return f;
  return nullptr;
}

std::string content_type_of(std::string_view key, std::string_view body) {
  if (body.starts_with("wOFF") || body.starts_with("wOF2")) return "application/font-woff";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                             ? std::string_view{}
                             : key.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"txt", "text/plain"},        {"woff", "application/font-woff"},
      {"woff2", "application/font-woff"}, {"png", "image/png"},   {"ico", "image/x-icon"},
      {"webp", "image/webp"},       {"wasm", "application/wasm"},
  };
  for (const auto& row : kTypes)
    if (row.ext == ext) return std::string(row.type);
  return "application/octet-stream";
}

std::expected<Asset, std::string> serve(std::span<const app::EmbeddedFile> files, std::string_view request_path) {
  const auto* file = find_asset(files, request_path);
  if (!file) return std::unexpected(std::string("the page document is missing"));
  std::string body(file->plain_size, '\0');
  std::size_t size = body.size();
  auto result = BrotliDecoderDecompress(file->data.size(), file->data.data(), &size,
                                        reinterpret_cast<uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file->plain_size)
    return std::unexpected(fmt::format("{} does not decompress", file->key));
  Asset asset{std::string(file->key), content_type_of(file->key, body), std::move(body)};
  return asset;
}

}  // namespace shell
