// A media file's tags and pictures from arbitrary bytes: the tag reader over TagLib, the
// tag text rules and the picture candidates. The first byte picks the name's extension,
// which decides the type when the content does not.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/artwork/embedded.hpp"
#include "media/tag_reader.hpp"
#include "media/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  static constexpr std::array<const char*, 8> names = {"a.mp3", "a.flac", "a.ogg", "a.m4a",
                                                       "a.wav", "a.ape", "a.wma", "a.bin"};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto file = tag_reader::read_bytes(bytes, names[data[0] % names.size()], /*pictures=*/true);
  if (!file) return 0;
  tags::Opened opened{std::move(*file)};
  const auto texts = opened.text();
  for (const auto* field : {&texts.title, &texts.artist, &texts.album, &texts.album_artist}) {
    if (*field) tags::split_display_title(**field);
  }
  artwork::choose(artwork::candidates(opened));
  return 0;
}
