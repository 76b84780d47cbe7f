/*
 * Keeps each thread's full name in thread-local storage and gives the system a shortened copy.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

#include "base/text.hpp"

namespace thread_name {
namespace {
thread_local std::string whole_name;
constexpr std::size_t kOsLimit = 15;
}  // namespace

std::string os_form(std::string_view name) { return std::string(text::utf8_prefix(name, kOsLimit)); }

void set(std::string_view name) {
  whole_name.assign(name);
  // pthread_setname_np refuses longer names outright.
  pthread_setname_np(pthread_self(), os_form(name).c_str());
}

const std::string& current() { return whole_name; }

}  // namespace thread_name
