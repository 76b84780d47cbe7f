#include "base/thread_name.hpp"

#include <pthread.h>

namespace thread_name {
namespace {
thread_local std::string whole_name;
constexpr std::size_t kOsLimit = 15;
}  // namespace

std::string os_form(std::string_view name) {
  if (name.size() <= kOsLimit) return std::string(name);
  std::size_t cut = kOsLimit;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set(std::string_view name) {
  whole_name.assign(name);
  pthread_setname_np(pthread_self(), os_form(name).c_str());
}

const std::string& current() { return whole_name; }

}  // namespace thread_name
