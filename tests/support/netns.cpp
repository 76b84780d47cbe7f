#include "netns.hpp"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace test_support {

std::optional<std::string> run_in_netns(const std::function<void()>& body) {
  std::optional<std::string> failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    const std::string setup = std::string("ip link set lo up && ip link add v0 type veth peer name v1 && ") +
                              "ip addr add " + kNetnsAddressA + "/24 dev v0 && ip addr add " + kNetnsAddressB +
                              "/24 dev v1 && ip link set v0 up && ip link set v1 up && " +
                              "ip route add 224.0.0.0/4 dev v0";
    if (std::system(setup.c_str()) != 0) {
      failure = "setting up the namespace's interfaces failed";
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

}  // namespace test_support
