// Picture format recognition and header sizes on arbitrary bytes (embedded pictures and
// downloaded ones both arrive from outside).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/artwork/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto kind = artwork::image::sniff(bytes);
  const auto dims = artwork::image::dimensions(bytes);
  if (dims && (!kind || dims->first == 0 || dims->second == 0)) __builtin_trap();
  return 0;
}
