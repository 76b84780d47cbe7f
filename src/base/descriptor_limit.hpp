#pragma once
// The process's limit on open descriptors. A server raises its soft limit to the hard one at
// start, so that connections from the network can never take the descriptors a file load or
// a settings write needs.

#include <cstdint>
#include <optional>

namespace descriptor_limit {

struct Raised {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now in force
};

// Sets the soft RLIMIT_NOFILE to the hard limit (to the kernel's nr_open when the hard limit
// is unlimited). None when the limits cannot be read; `after` equals `before` when the
// system refused the change or there was nothing to raise.
std::optional<Raised> raise_to_hard();

}  // namespace descriptor_limit
