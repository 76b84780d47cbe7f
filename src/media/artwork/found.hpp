#pragma once
// One chosen cover picture and where it came from.

#include <cstdint>
#include <string>
#include <string_view>

#include "media/artwork/image.hpp"

namespace artwork {

enum class Source { embedded, apple, musicbrainz };

// "embedded", "apple", "musicbrainz": the names the page receives.
inline std::string_view source_name(Source s) {
  switch (s) {
    case Source::embedded: return "embedded";
    case Source::apple: return "apple";
    case Source::musicbrainz: return "musicbrainz";
  }
  return "embedded";
}

struct Found {
  std::string bytes;  // the complete image file
  image::Kind kind;
  std::uint32_t width = 0, height = 0;  // both 0 when the header gives no size
  Source source = Source::embedded;
  bool operator==(const Found&) const = default;
};

}  // namespace artwork
