#pragma once
// Network namespaces for tests that need multicast: nothing sent there leaves the namespace.

#include <functional>
#include <optional>
#include <string>

namespace test_support {

inline constexpr const char* kNetnsAddressA = "192.0.2.1";  // multicast is routed through this side
inline constexpr const char* kNetnsAddressB = "192.0.2.2";

// Runs `body` on a thread of its own that has moved into a fresh network namespace with
// loopback up and a veth pair (kNetnsAddressA, kNetnsAddressB) whose first end carries
// 224.0.0.0/4. Sockets, threads and child processes made by that thread live in the
// namespace. Answers the reason when the namespace could not be made (body not run).
std::optional<std::string> run_in_netns(const std::function<void()>& body);

}  // namespace test_support
