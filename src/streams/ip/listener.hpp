#pragma once
// The multicast listener of a per-interface discovery thread, opened until it works: a set-up
// that fails (the interface is not up yet, the group cannot be joined) is told to the caller
// and tried again 3 s later, until it opens or the thread is asked to stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

#include "streams/net.hpp"

namespace aoip::ip::discovery {

// A discovery listener wakes this often to look at its thread's running flag.
inline constexpr std::chrono::milliseconds kListenerTimeout{500};
inline constexpr std::chrono::seconds kListenerRetryPause{3};

// open_listener_on(port, group, iface, kListenerTimeout), tried while `running` is set;
// `failed` hears each error before the pause. None when `running` was cleared first.
std::optional<aoip::net::Listener> open_discovery_listener(std::uint16_t port, ::net::Ipv4 group, ::net::Ipv4 iface,
                                                           const std::atomic<bool>& running,
                                                           const std::function<void(const std::error_code&)>& failed);

}  // namespace aoip::ip::discovery
