#pragma once
// SHA-256 as lower-case hex, for the installer check and the installation serial.

#include <string>
#include <string_view>

namespace update {

// 64 lower-case hex digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace update
