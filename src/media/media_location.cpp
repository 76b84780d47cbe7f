/*
 * Interprets media locations, mostly as plain text. resolve_media_path is the one function here
 * that asks the file system, and scan_arguments hands it the first argument that is not an option.
 * file_url_to_path decodes an address and finishes with normalize, while display_name uses
 * is_network_address to decide whether percent signs are escapes. No state is kept, and results
 * are new strings that do not point into the input.
 */
#include "media/media_location.hpp"

#include <system_error>
#include <vector>

#include "base/text.hpp"

namespace media_location {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string resolve_media_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder) {
  // The order matters: blanks outside the quotes go first, then double quotes, then single ones,
  // then blanks that were inside. A text like "'a.mp3 '" in both kinds of quotes becomes a.mp3.
  std::string_view text = text::trim(trim_char(trim_char(text::trim(argument), '"'), '\''));
  if (text.empty()) return {};
  std::filesystem::path path{std::string(text)};
  if (text.find("://") != std::string_view::npos || path.is_absolute() || !working_folder) return std::string(text);
  auto joined = *working_folder / path;
  std::error_code ec;
  // With the error code, a file that does not exist is reported through ec and not thrown.
  auto canonical = std::filesystem::canonical(joined, ec);
  if (ec) return joined.string();
  return canonical.string();
}

std::string scan_arguments(std::span<const std::string> args_after_program,
                           const std::optional<std::filesystem::path>& working_folder) {
  for (const auto& arg : args_after_program) {
    // A lone "-" is skipped as well.
    if (arg.starts_with("-")) continue;
    return resolve_media_path(arg, working_folder);
  }
  return {};
}

bool is_network_address(std::string_view text) {
  auto at = text.find("://");
  if (at == std::string_view::npos || at < 2) return false;
  if (!ascii_alpha(text[0])) return false;
  for (std::size_t i = 0; i < at; ++i) {
    char c = text[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> file_url_to_path(std::string_view text) {
  std::string_view rest = text.size() > 7 ? text.substr(7) : std::string_view();
  if (rest.empty()) return std::nullopt;
  std::string_view host, part;
  if (rest.front() == '/') {
    part = rest;
  } else {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, slash);
    part = rest.substr(slash);
  }
  // Decoding comes before the UTF-8 test because the escapes may hide bytes of either encoding:
  // %E9 alone is no UTF-8 and is read as Windows-1252.
  std::string bytes = text::percent_decode(part);
  std::string path = text::is_utf8(bytes) ? std::move(bytes) : text::windows_1252_to_utf8(bytes);
  // Turns "/C:/Music" into "C:/Music"; "|" is accepted in place of the colon.
  if (path.size() > 2 && path[0] == '/' && ascii_alpha(path[1]) && (path[2] == ':' || path[2] == '|'))
    path = std::string(1, path[1]) + ":" + path.substr(3);
  // The length test makes this a whole match; the prefix alone would also accept longer host
  // names.
  const bool local = host.empty() || (host.size() == 9 && text::starts_with_ascii_ci(host, "localhost"));
  if (!local) path = "//" + std::string(host) + path;
  for (auto& c : path)
    if (c == '\\') c = '/';
  return normalize(path);
}

// For example, "/a/./b//../c" collects a and b, drops b at "..", and gives "/a/c".
std::string normalize(std::string_view path) {
  const bool root = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(i, end - i);
    i = end + 1;
    if (c.empty() || c == ".") continue;
    // A ".." with nothing before it to drop is kept, and it never cancels another one: "../../x"
    // stays as it is.
    if (c == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
    else parts.push_back(c);
  }
  std::string out = root ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string display_name(std::string_view location) {
  auto last_piece = [](std::string_view s, std::string_view separators) {
    std::string_view best;
    std::size_t i = 0;
    while (i <= s.size()) {
      auto end = s.find_first_of(separators, i);
      if (end == std::string_view::npos) end = s.size();
      // Empty pieces are passed over, so "a/b/" still gives "b".
      if (end > i) best = s.substr(i, end - i);
      i = end + 1;
    }
    return best.empty() ? s : best;
  };
  if (is_network_address(location)) {
    // Query and fragment are cut before decoding, so an escaped "?" (%3F) remains part of the
    // name.
    std::string_view cut = location.substr(0, location.find_first_of("?#"));
    std::string_view piece = last_piece(cut, "/");
    std::string decoded = text::percent_decode(piece);
    return text::is_utf8(decoded) ? decoded : std::string(piece);
  }
  // Local names are not decoded, since "%" is an ordinary character in a file name.
  return std::string(last_piece(location, "/\\"));
}

}  // namespace media_location
