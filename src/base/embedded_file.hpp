#pragma once
// One front-end file stored Brotli-compressed inside the program, found by its absolute path
// key ("/index.html"). The table is generated at build time by tools/embed.

#include <cstddef>
#include <span>
#include <string_view>

namespace app {

struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> data;
  std::size_t plain_size;
};

}  // namespace app
