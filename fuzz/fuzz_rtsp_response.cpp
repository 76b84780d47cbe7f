// A DESCRIBE response as the RTSP client receives it, in chunks of the sizes the first byte
// picks, then the description it yields written into a RAVENNA store entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streams/ip/rtsp.hpp"
#include "streams/ip/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rtsp = aoip::ip::rtsp;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  rtsp::ResponseReader reader;
  while (!rest.empty()) {
    const auto piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    if (reader.feed(piece) != rtsp::ResponseReader::Next::read_on) break;
  }
  if (reader.size() > rtsp::kMaxResponseBytes + chunk) __builtin_trap();
  auto description = reader.finish();
  if (!description) return 0;
  if (!description->starts_with("v=0")) __builtin_trap();

  aoip::ip::discovery::Store store;
  aoip::model::StreamInfo s;
  s.id = "ravenna:fuzz";
  s.protocol = aoip::model::Protocol::ravenna;
  s.name = "fuzz";
  store.upsert(s);
  if (!store.apply_sdp(s.id, *description)) __builtin_trap();
  const auto stored = store.find(s.id);
  if (!stored || stored->sdp.size() > aoip::model::kMaxSdpBytes || stored->detail.size() != 5) __builtin_trap();
  if (store.apply_sdp(s.id, *description)) __builtin_trap();  // the same description again changes nothing
  (void)aoip::model::to_json(*stored).dump();
  return 0;
}
