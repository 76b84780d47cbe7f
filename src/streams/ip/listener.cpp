/*
 * Blocks the calling thread until a multicast listener is open or the flag is cleared, reporting
 * each failed attempt through the callback before sleeping.
 */
#include "streams/ip/listener.hpp"

#include <thread>

namespace aoip::ip::discovery {

std::optional<aoip::net::Listener> open_discovery_listener(std::uint16_t port, ::net::Ipv4 group, ::net::Ipv4 iface,
                                                           const std::atomic<bool>& running,
                                                           const std::function<void(const std::error_code&)>& failed) {
  while (running.load()) {
    auto opened = aoip::net::open_listener_on(port, group, iface, kListenerTimeout);
    if (opened) return std::move(*opened);
    failed(opened.error());
    // The flag is not looked at during this sleep, so a stop can take the whole pause.
    std::this_thread::sleep_for(kListenerRetryPause);
  }
  return std::nullopt;
}

}  // namespace aoip::ip::discovery
