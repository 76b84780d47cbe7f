#pragma once
// Listening TCP sockets on the wildcard address, bound with a short retry while the port is
// still held (a server being replaced closes its listeners on its own threads).

#include <chrono>
#include <cstdint>
#include <expected>
#include <system_error>

#include "base/unique_fd.hpp"

namespace netbind {

inline constexpr std::chrono::milliseconds kRetryStep{10};
inline constexpr std::chrono::milliseconds kRetryWindow{750};
inline constexpr int kBacklog = 128;

enum class Family { v4, v6 };

// A listening socket on 0.0.0.0:port or [::]:port (IPv6 only, so that both can be bound),
// with address reuse, backlog 128, non-blocking. While the address is in use and `deadline`
// has not passed, binds again every 10 ms; any other error, or the deadline, answers it.
std::expected<base::UniqueFd, std::error_code> bind_until(Family family, std::uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline);

// bind_until for 0.0.0.0 with a deadline 750 ms from now.
std::expected<base::UniqueFd, std::error_code> bind_retrying(std::uint16_t port);

}  // namespace netbind
