#pragma once
// Serving the embedded front end to the web view: the request path is mapped onto the table
// with the fall-backs that make every unknown path answer the page document, the entry is
// decompressed afresh, and the content type is chosen from the data or the extension.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/startup.hpp"

namespace shell {

struct Asset {
  std::string key;           // the table key that answered ("/index.html")
  std::string content_type;  // "text/html", "application/font-woff" ...
  std::string body;          // the decompressed bytes
};

// The percent-decoded form of `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The entry that answers `request_path` (the URI's path), or nullptr when even the page
// document is missing from the table.
const app::EmbeddedFile* find_asset(std::span<const app::EmbeddedFile> files, std::string_view request_path);

std::string content_type_of(std::string_view key, std::string_view body);

// Looks up, decompresses and types one request. Errors only for a table without the page
// document or an entry that does not decompress.
std::expected<Asset, std::string> serve(std::span<const app::EmbeddedFile> files, std::string_view request_path);

}  // namespace shell
