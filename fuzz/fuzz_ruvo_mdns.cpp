// One mDNS datagram through the record handler, then the published records out through
// the C interface's list calls.

#include <cstddef>
#include <cstdint>

#include "../devicelib/src/handles.hpp"
#include "../devicelib/src/records.hpp"
#include "ruvo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruvo_context* ctx = nullptr;
  if (ruvo_context_create(&ctx) != RUVO_OK) return 0;
  ruvo_context_add_service_type(ctx, "_ravenna_session._sub._rtsp._tcp.local.");
  ruvo_context_add_service_type(ctx, "_rtsp._tcp.local.");
  ruvo::mdns::handle_datagram(data, size, ctx->browser.state());

  // A browse handle on the fed state; the browser itself never starts here.
  auto* b = new ruvo_browse;
  b->context = ctx;
  ruvo_device_entry devices[8];
  ruvo_service_entry services[8];
  std::size_t count = 0;
  ruvo_browse_list(b, devices, 8, &count);
  for (std::size_t i = 0; i < count; ++i) {
    volatile char sink = devices[i].name[0] ^ devices[i].host[0] ^ devices[i].model[0];
    (void)sink;
  }
  for (const char* type : {"_ravenna_session._sub._rtsp._tcp.local.", "_rtsp._tcp.local."}) {
    ruvo_browse_list_services(b, type, services, 8, &count);
    for (std::size_t i = 0; i < count; ++i)
      for (const char* p = services[i].txt; *p; p += __builtin_strlen(p) + 1) {
      }
  }
  ruvo_browse_stop(b);
  ruvo_context_destroy(ctx);
  return 0;
}
