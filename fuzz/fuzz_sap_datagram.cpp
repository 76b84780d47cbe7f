// One SAP datagram, as the "ip-sap" thread receives it, read into a stream record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "streams/ip/sap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > aoip::ip::discovery::kSapBufferBytes) size = aoip::ip::discovery::kSapBufferBytes;
  auto m = aoip::ip::discovery::read_sap(std::span(data, size), net::Ipv4{0xC0A80114}, "eth0", 1);
  if (m) {
    if (!m->info.id.starts_with("aes67:")) __builtin_trap();
    if (m->info.name.empty() || m->info.codec.empty()) __builtin_trap();
    if (m->info.sdp.size() > aoip::model::kMaxSdpBytes || !m->info.sdp.starts_with("v=0")) __builtin_trap();
    (void)aoip::model::to_json(m->info).dump();
  }
  return 0;
}
