#pragma once
// Media locations: file addresses, network addresses and the names the interface shows, and
// where a file named on the command line or by a second start lives.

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

// A scheme of two or more characters (letter first; letters, digits, + - .) before "://".
bool is_network_address(std::string_view text);

// For a text that begins with "file://" (any case): the normalized local path, or nullopt
// when the address has no path.
std::optional<std::string> file_url_to_path(std::string_view text);

// Resolves "." and ".." textually; runs of "/" count as one and a trailing "/" is dropped.
std::string normalize(std::string_view path);

// The name the interface shows: the last non-empty path piece; for network addresses
// without query and fragment, percent-decoded when that gives UTF-8.
std::string display_name(std::string_view location);

}  // namespace media_location
