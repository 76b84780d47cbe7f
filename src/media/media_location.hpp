#pragma once
// Where a file named on the command line or by a second start lives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace media_location {

// Strips blanks and quotes from both ends of `argument`; keeps an address ("://"), an
// absolute path, or any text when no working folder is known as it is; otherwise joins it to
// the working folder and answers the canonical path (links followed), or the joined path
// unnormalized when the file cannot be resolved. Empty text when nothing is left.
std::string resolve_media_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder);

}  // namespace media_location
