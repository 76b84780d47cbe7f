// Every reader of a session description on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streams/ip/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sdp = aoip::ip::sdp;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  (void)sdp::field(d, "s=");
  auto c = sdp::connection_addr(d);
  if (c && c->size() > 15) __builtin_trap();
  (void)sdp::media_port(d);
  auto rest = sdp::first_rtpmap_rest(d);
  auto channels = sdp::audio_channels(d);
  auto codec = sdp::rtpmap_codec_rate(d);
  // The three rtpmap readers agree on whether there is an rtpmap line with a blank.
  if (codec.has_value() != rest.has_value()) __builtin_trap();
  if (rest && !channels) __builtin_trap();
  (void)sdp::is_redundant(d);
  return 0;
}
