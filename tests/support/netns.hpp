#pragma once
// Network namespaces for tests whose traffic must stay off the machine's own networks:
// namespaces made and deleted by the test, a veth pair between two of them, programs run
// inside one, and the calling thread moved into one for a scope.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();
// The same for TCP.
std::uint16_t free_tcp_port();

// Runs a program to its end; its exit status, or -1 when it could not run or was killed.
// Its output goes to log_path (appended) or is discarded.
int run_program(const std::vector<std::string>& argv, const std::string& log_path = {});

// Starts a program in the background with its output appended to log_path; its pid, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::string& log_path);

// Ends a program started by spawn_program: SIGTERM, then SIGKILL after a grace time.
void end_program(pid_t pid);

// Empty when the kernel lets this process make network namespaces; else the reason.
std::string network_namespaces_refused();

// A network namespace made with `ip netns add`, with its loopback up; deleted on
// destruction. The name carries the process id so that tests can run side by side.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& role);  // throws std::runtime_error on failure
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Runs `ip -n NAME ARGS...`; true on success.
  bool ip(const std::vector<std::string>& args) const;
  // The argv prefix that runs a program inside: ip netns exec NAME.
  std::vector<std::string> exec_prefix() const;

 private:
  std::string name_;
};

// Two namespaces joined by a veth pair: left gets left_addr/24, right right_addr/24, both
// up, each with a 224.0.0.0/4 route on its end so that multicast stays on the link.
struct VethLink {
  std::string left_if, right_if;
  VethLink(const NetNamespace& left, const std::string& left_addr, const NetNamespace& right,
           const std::string& right_addr);  // throws std::runtime_error on failure
};

// Moves the calling thread into a namespace for the scope (sockets and threads made
// meanwhile belong to it) and back again at the end.
class EnterNamespace {
 public:
  explicit EnterNamespace(const NetNamespace& ns);  // throws std::runtime_error on failure
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;

 private:
  int original_ = -1;
};

// A quicker form for a test that needs one namespace of its own: runs `body` on a thread that
// has moved into a fresh network namespace with loopback up and a veth pair
// (kNetnsAddressA, kNetnsAddressB) whose first end carries 224.0.0.0/4. Sockets, threads and
// child processes made by that thread live in the namespace. Answers the reason when the
// namespace could not be made (body not run).
inline constexpr const char* kNetnsAddressA = "192.0.2.1";
inline constexpr const char* kNetnsAddressB = "192.0.2.2";
std::optional<std::string> run_in_netns(const std::function<void()>& body);

}  // namespace test_support
