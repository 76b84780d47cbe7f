#pragma once
// Where a file named on the command line or by a second start lives.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace media_location {

// Strips blanks and quotes from both ends of `argument`; keeps an address ("://"), an
// absolute path, or any text when no working folder is known as it is; otherwise joins it to
// the working folder and answers the canonical path (links followed), or the joined path
// unnormalized when the file cannot be resolved. Empty text when nothing is left.
std::string resolve_media_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder);

// The start-up scan of a command line (the arguments after the program name): the first
// argument that does not begin with "-" ends the scan, an empty one included; it is
// resolved against the working folder. Empty text when there is no start-up file.
std::string scan_arguments(std::span<const std::string> args_after_program,
                           const std::optional<std::filesystem::path>& working_folder);

}  // namespace media_location
