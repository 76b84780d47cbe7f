// Any bytes as a playlist file: decode and parse must give a list, "not a list" or an
// error, within the entry limit, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "media/media_location.hpp"
#include "media/playlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = playlist::decode(bytes);
  if (!text::is_utf8(text)) std::abort();
  for (auto base : {std::optional<std::string_view>("/lists"), std::optional<std::string_view>()}) {
    auto outcome = playlist::parse(text, base);
    if (auto* list = std::get_if<playlist::Playlist>(&outcome)) {
      if (list->entries.empty() || list->entries.size() > playlist::kMaxEntries) std::abort();
      for (const auto& e : list->entries)
        if (e.location.empty() || (e.duration && !(*e.duration > 0))) std::abort();
    }
  }
  // The location helpers on the raw bytes as well.
  playlist::unescape(bytes);
  media_location::display_name(bytes);
  playlist::is_playlist_path(bytes);
  if (text::starts_with_ascii_ci(bytes, "file://")) media_location::file_url_to_path(bytes);
  return 0;
}
