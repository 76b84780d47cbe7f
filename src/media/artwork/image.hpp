#pragma once
// Picture formats recognised from the bytes themselves, and the size read from the header.
// Every read is bounds-checked: any byte string is safe input.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace artwork::image {

enum class Kind { jpeg, png, gif, webp, bmp };

// The format, decided on the first bytes only; nullopt for anything else.
std::optional<Kind> sniff(std::string_view bytes);

// (width, height), both non-zero; nullopt when the header gives no usable size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(std::string_view bytes);

// "image/jpeg", "image/png", ...
std::string_view mime(Kind kind);

}  // namespace artwork::image
