#include "media/media_location.hpp"

#include <system_error>

#include "base/text.hpp"

namespace media_location {

namespace {

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string resolve_media_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder) {
  std::string_view text = text::trim(trim_char(trim_char(text::trim(argument), '"'), '\''));
  if (text.empty()) return {};
  std::filesystem::path path{std::string(text)};
  if (text.find("://") != std::string_view::npos || path.is_absolute() || !working_folder) return std::string(text);
  auto joined = *working_folder / path;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(joined, ec);
  if (ec) return joined.string();
  return canonical.string();
}

std::string scan_arguments(std::span<const std::string> args_after_program,
                           const std::optional<std::filesystem::path>& working_folder) {
  for (const auto& arg : args_after_program) {
    if (arg.starts_with("-")) continue;
    return resolve_media_path(arg, working_folder);
  }
  return {};
}

}  // namespace media_location
