#pragma once
// LibVLC's custom input over the player's udp:// receiver: LibVLC reads the received bytes
// as a stream of unknown length. The callbacks run on LibVLC's input thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vlc {

// LibVLC's custom input over a udp:// receiver (opaque: the UdpSource).
int udp_open_cb(void* opaque, void** data, std::uint64_t* size);
ssize_t udp_read_cb(void* opaque, unsigned char* buffer, size_t length);
void udp_close_cb(void* opaque);

}  // namespace vlc
