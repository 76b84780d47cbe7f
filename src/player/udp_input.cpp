#include "player/udp_input.hpp"

#include <memory>

#include "base/log.hpp"
#include "player/udp_source.hpp"

namespace vlc {
namespace {

// Never destroyed: LibVLC's threads may still log while the process exits.
spdlog::logger& logger() {
  static auto* l = new std::shared_ptr<spdlog::logger>(logging::get("vlc"));
  return **l;
}

}  // namespace

int udp_open_cb(void* opaque, void** data, std::uint64_t* size) {
  auto* source = static_cast<udp_source::UdpSource*>(opaque);
  if (!source) return -1;
  // A name is looked up here, on LibVLC's input thread, so no caller of the player waits on it.
  if (auto resolved = source->resolve(); !resolved) {
    logger().warn("udp://: cannot open: {}", resolved.error().message());
    return -1;
  }
  auto opened = source->open();
  if (!opened) {
    logger().warn("udp://: cannot open: {}", opened.error().message());
    return -1;
  }
  if (data) *data = opaque;
  if (size) *size = UINT64_MAX;
  return 0;
}

ssize_t udp_read_cb(void* opaque, unsigned char* buffer, size_t length) {
  auto* source = static_cast<udp_source::UdpSource*>(opaque);
  if (!source) return -1;
  try {
    return static_cast<ssize_t>(source->read(buffer, length));
  } catch (...) {
    return -1;
  }
}

void udp_close_cb(void* opaque) {
  if (auto* source = static_cast<udp_source::UdpSource*>(opaque)) source->close();
}

}  // namespace vlc
