// The routing record as the page sends it: JSON text, repeated keys, the record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/audio_routing.hpp"
#include "base/json_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_util::find_repeated_key(text);
  if (auto value = json_util::parse(text)) {
    if (auto config = audio_output::read_target_config(*value)) (void)audio_output::to_json(*config).dump();
  }
  return 0;
}
