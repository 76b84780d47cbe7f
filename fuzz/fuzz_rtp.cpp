// The network-stream receiver's datagram path on arbitrary datagrams and stream layouts: the
// payload offset, the channel pair, the conversion at any announced rate, the pre-roll and
// the live trim into an output engine without a device, whose ring stays within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "streams/monitor/feed.hpp"
#include "streams/monitor/rtp.hpp"

namespace {

struct Reader {
  std::span<const std::uint8_t> data;
  std::uint8_t byte() {
    if (data.empty()) return 0;
    auto b = data[0];
    data = data.subspan(1);
    return b;
  }
  std::uint32_t u32() { return (std::uint32_t{byte()} << 24) | (std::uint32_t{byte()} << 16) | (std::uint32_t{byte()} << 8) | byte(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static audio_meter::LevelmeterHub hub;
  static audio_output::AudioOutputEngine engine(hub);  // never opens a device
  Reader in{{data, size}};
  aoip::monitor::FrameLayout layout;
  layout.channels = 1 + in.byte() % 64;
  layout.bytes_per_sample = 2 + in.byte() % 3;
  layout.left = in.byte();
  layout.right = in.byte();
  const std::uint32_t rate = in.u32();
  aoip::monitor::Feed feed(layout, rate, engine);
  engine.clear_buffer();
  while (!in.data.empty()) {
    const bool paused = (in.data[0] & 0x80) != 0;
    std::size_t len = (std::size_t{in.byte()} & 0x7F) << 5;  // up to 4064 bytes, in steps of 32 ...
    len += in.byte() & 0x1F;                                // ... plus the odd sizes between
    len = std::min({len, in.data.size(), aoip::monitor::kDatagramBytes});
    auto datagram = in.data.first(len);
    in.data = in.data.subspan(len);
    if (auto offset = aoip::monitor::payload_offset(datagram); offset && *offset >= datagram.size()) __builtin_trap();
    feed.on_datagram(datagram, paused);
    // The ring never holds more than its bound, whatever the trim and the cushion allow.
    if (engine.buffered() > aoip::monitor::kRingBound) __builtin_trap();
  }
  return 0;
}
