#pragma once
// The program's version. Its one source is the project version in the top CMakeLists.txt:
// the build defines it for every room (src/CMakeLists.txt) and hands the same value to the
// front end's build, so the page, the back end and the remote services never disagree.

#include <string_view>

#ifndef SORVANTA_VERSION
#error "SORVANTA_VERSION is defined by the build (src/CMakeLists.txt)"
#endif

namespace version {

// The project version as CMake holds it: "35.10.9".
inline constexpr std::string_view kDotted = SORVANTA_VERSION;
// The form that is shown and compared: the major number, a dot, then the minor and patch
// numbers as two digits each ("35.1009").
inline constexpr std::string_view kShown = SORVANTA_VERSION_SHOWN;

}  // namespace version
