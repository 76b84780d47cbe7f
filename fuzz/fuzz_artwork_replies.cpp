// The readers of the cover-art services' replies: JSON through the depth-bounded parser,
// then the iTunes result choice, the MusicBrainz release and recording readers, the picture
// address pattern and the name functions they call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/artwork/names.hpp"
#include "media/artwork/online.hpp"
#include "base/json_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace artwork::online;
  if (auto value = json_util::parse(text)) {
    const std::optional<std::string> album = std::string("Night Songs");
    pick_itunes(*value, "The Lanterns", "Glow", "trackName", album);
    pick_itunes(*value, "The Lanterns", "Night Songs", "collectionName", std::nullopt);
    release_ids(*value, "Night Songs");
    recording_release_ids(*value, "Glow", album);
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        if (member.is_string()) apple_sized_base(member.get_ref<const std::string&>());
      }
    }
  }
  apple_sized_base(text);
  core(text);
  lead_artist(text);
  same_name(text, "Glow");
  encode(text);
  lucene(text);
  return 0;
}
