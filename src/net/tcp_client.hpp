#pragma once
// A TCP client for short request/reply exchanges with devices on the studio network, bounded
// in time: every call waits at most until its `until`, and gives up within kStopSlice of
// `running` being cleared, so a thread that is asked to stop is never held by a peer that is
// slow to connect, answers a byte at a time or not at all. Blocking calls, any thread, no
// shared state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "base/unique_fd.hpp"
#include "net/address.hpp"

namespace net {

using SteadyTime = std::chrono::steady_clock::time_point;

// How often a waiting call looks at its running flag.
inline constexpr std::chrono::milliseconds kStopSlice{100};

// A connected socket (non-blocking) to `to`, made before `until`. Errors: the system's (for
// example connection refused), std::errc::timed_out when `until` passed first,
// std::errc::operation_canceled when `running` was cleared.
std::expected<base::UniqueFd, std::error_code> connect_tcp(Endpoint to, SteadyTime until,
                                                            const std::atomic<bool>& running);

// Writes all of `bytes` (short and interrupted writes are continued) before `until`; the
// errors as connect_tcp's. A peer that went away is an error, never a signal.
std::expected<void, std::error_code> send_all(int fd, std::span<const std::uint8_t> bytes, SteadyTime until,
                                              const std::atomic<bool>& running);

// One read of at most `into.size()` bytes, waiting until `until` for something to arrive:
// the count read, 0 when the peer closed its side; the errors as connect_tcp's.
std::expected<std::size_t, std::error_code> receive_some(int fd, std::span<std::uint8_t> into, SteadyTime until,
                                                         const std::atomic<bool>& running);

}  // namespace net
