/*
 * Pins glibc's mmap threshold through mallopt unless the environment already names one.
 */
#include "base/large_allocations.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace large_allocations {

namespace {

bool user_set() {
  // An empty variable counts as unset.
  if (const char* v = std::getenv("MALLOC_MMAP_THRESHOLD_"); v && *v) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::string_view(tunables).find("glibc.malloc.mmap_threshold=") != std::string_view::npos;
}

}  // namespace

std::optional<std::size_t> fix_mapping_threshold() {
  if (user_set()) return std::nullopt;
  // mallopt answers 1 on success and takes an int, which 131072 fits.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappingThreshold)) != 1) return std::nullopt;
  return kMappingThreshold;
}

}  // namespace large_allocations
