#pragma once
// Thread names are "role:detail" ("osc-recv", "ip-sap:eth0", "udp-rx:1234"). Linux keeps
// 15 bytes of a thread's name; the whole name stays available to our own logs.

#include <string>
#include <string_view>

namespace thread_name {

// Names the calling thread: the OS name is the first 15 bytes (cut on a UTF-8 boundary),
// the whole name is kept for current().
void set(std::string_view name);

// The whole name given to set() on this thread, or "" when none was given.
const std::string& current();

// The part of a name that the OS keeps (exposed for tests).
std::string os_form(std::string_view name);

}  // namespace thread_name
