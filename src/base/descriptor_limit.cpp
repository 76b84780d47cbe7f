#include "base/descriptor_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace descriptor_limit {

std::optional<Raised> raise_to_hard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  Raised r{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_cur)};
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit for descriptors; nr_open is the most it takes.
    std::uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    if (nr_open == 0) return r;
    target = static_cast<rlim_t>(nr_open);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return r;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) r.after = static_cast<std::uint64_t>(target);
  return r;
}

}  // namespace descriptor_limit
