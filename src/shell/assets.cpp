/*
 * Turns a request path into a typed, unpacked body from a table of Brotli-compressed files. In
 * serve, find_asset picks the entry, Brotli unpacks it, and content_type_of looks at the unpacked
 * bytes before it falls back on the key. Nothing is kept between calls; the Asset owns its
 * strings, while find_asset returns a pointer into the caller's table.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace shell {

std::string percent_decode_lossy(std::string_view path) { return text::utf8_lossy(text::percent_decode(path)); }

const app::EmbeddedFile* find_asset(std::span<const app::EmbeddedFile> files, std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with("/")) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  // A request for "/" has lost its one slash above, so it is empty here and asks for index.html.
  if (path.empty()) path = "index.html";
  else if (path.starts_with("/")) path.erase(0, 1);

  auto lookup = [&](const std::string& key) -> const app::EmbeddedFile* {
    for (const auto& f : files)
      if (f.key == key) return &f;
    return nullptr;
  };
  // The order decides which entry wins: "/about/" arrives as "about" and tries "/about",
  // "/about.html", "/about/index.html" and last "/index.html".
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
  // A dot before the last slash belongs to a folder: "/a.b/c" has its dot at 2 and that slash at
  // 4, so it has no extension.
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
  // size goes in as the room in body and comes back as the bytes written, so output shorter than
  // plain_size is refused too.
  auto result = BrotliDecoderDecompress(file->data.size(), file->data.data(), &size,
                                        reinterpret_cast<uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file->plain_size)
    return std::unexpected(fmt::format("{} does not decompress", file->key));
  // Braced initializers run left to right, so the type is read from body before body is moved
  // away.
  Asset asset{std::string(file->key), content_type_of(file->key, body), std::move(body)};
  return asset;
}

}  // namespace shell
