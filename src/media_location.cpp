/*
 * Turns a typed or pasted media argument into a location: blanks and quotes come off the ends, and
 * a relative path is joined to the working folder if there is one. The trimming helpers only
 * narrow a view of the caller's text, and a string is built at the end.
 */
#include "media_location.hpp"

#include <system_error>

namespace media_location {

namespace {

// Unicode White_Space, as UTF-8 sequences (the ASCII ones are tested byte-wise below).
constexpr std::string_view kWideBlanks[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts one blank per pass and starts over, as ASCII and multi-byte blanks may alternate. Wide
// blanks go as whole sequences, so no UTF-8 character is split.
std::string_view trim_blanks(std::string_view s) {
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    if (is_ascii_blank(s.front())) {
      s.remove_prefix(1), cut = true;
      continue;
    }
    for (auto b : kWideBlanks)
      if (s.starts_with(b)) {
        s.remove_prefix(b.size()), cut = true;
        break;
      }
  }
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    if (is_ascii_blank(s.back())) {
      s.remove_suffix(1), cut = true;
      continue;
    }
    for (auto b : kWideBlanks)
      if (s.ends_with(b)) {
        s.remove_suffix(b.size()), cut = true;
        break;
      }
  }
  return s;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string resolve_media_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder) {
  // Double quotes come off before single ones, and blanks again last, for those inside the quotes:
  // "song.mp3 " in double quotes gives song.mp3.
  std::string_view text = trim_blanks(trim_char(trim_char(trim_blanks(argument), '"'), '\''));
  if (text.empty()) return {};
  std::filesystem::path path{std::string(text)};
  if (text.find("://") != std::string_view::npos || path.is_absolute() || !working_folder) return std::string(text);
  auto joined = *working_folder / path;
  std::error_code ec;
  // Fails when the file does not exist; the joined path is then returned with its dots kept, as in
  // /m/../a.mp3.
  auto canonical = std::filesystem::canonical(joined, ec);
  if (ec) return joined.string();
  return canonical.string();
}

}  // namespace media_location
