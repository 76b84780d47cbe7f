/*
 * Reads M3U playlists into entries with a location, a title and perhaps a duration. load checks
 * and reads the file within a size limit, then gives its text to parse together with the
 * playlist's folder; text that is not plain UTF-8 passes through decode first. parse goes line by
 * line, holding the details of an #EXTINF line until the next location line uses them up.
 * resolve_entry turns such a line into an address or a path, based on that folder. Failures come
 * back as values of Outcome.
 */
#include "media/playlist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "media/media_location.hpp"

namespace playlist {
namespace {

using media_location::file_url_to_path;
using media_location::display_name;
using media_location::is_network_address;
using media_location::normalize;
using text::append_utf8;
using text::hex_value;
using text::is_utf8;
using text::percent_decode;
using text::space_at;
using text::starts_with_ascii_ci;
using text::trim;

constexpr char32_t kReplacement = 0xFFFD;

std::string utf16_lossy(std::string_view s, bool little_endian) {
  std::string out;
  // A guess that suits mostly Latin text with some longer characters; the string grows if it is
  // too small.
  out.reserve(s.size() + s.size() / 2);
  const std::size_t units = s.size() / 2;  // an odd last byte is ignored
  auto unit = [&](std::size_t k) -> char32_t {
    // The casts stop bytes from 0x80 up from turning negative before they are combined.
    const auto a = static_cast<unsigned char>(s[2 * k]), b = static_cast<unsigned char>(s[2 * k + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    // A high surrogate counts if a low one follows. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600, and the extra step skips the second unit.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is read on its own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

// The folder of a path: everything before its last "/" ("/" for a file in the root, ""
// for a bare file name).
std::string parent_folder(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "#EXTINF:" payload: title after the first comma outside double quotes; the duration is the
// first word before it, kept when it is a finite number above zero.
struct ExtInf {
  std::string title;
  std::optional<double> duration;
};

std::optional<double> read_duration(std::string_view part) {
  part = trim(part);
  std::size_t end = 0;
  while (end < part.size() && space_at(part, end) == 0) ++end;
  std::string_view word = part.substr(0, end);
  // from_chars takes no leading "+", so one is removed. In "+-5" it is left in place, which makes
  // the parse fail.
  if (word.size() > 1 && word[0] == '+' && word[1] != '-' && word[1] != '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  double value = 0;
  // Reads the same in every locale. The whole word must be used up, so "12abc" gives no duration.
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which must not become durations; the common "-1" for
  // an unknown length is dropped here as well.
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

// In 180 tvg-name="A, B",Song the first comma lies inside quotes, so the title is "Song" and the
// duration 180.
ExtInf read_extinf(std::string_view r) {
  bool quoted = false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '"') quoted = !quoted;
    else if (r[i] == ',' && !quoted) return {std::string(trim(r.substr(i + 1))), read_duration(r.substr(0, i))};
  }
  // Without a comma outside quotes there is no title, and parse falls back to the display name.
  return {std::string(), read_duration(r)};
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<std::string> resolve_entry(std::string_view text, const std::optional<std::string_view>& base) {
  // Must come before the network test, which would accept "file" as a scheme too.
  if (starts_with_ascii_ci(text, "file://")) return file_url_to_path(text);
  if (is_network_address(text)) return std::string(text);
  std::string path(text);
  for (auto& c : path)
    if (c == '\\') c = '/';
  if (!path.empty() && path.front() == '/') return normalize(path);
  if (!base) return path;
  std::string joined(*base);
  // An empty base, from a playlist given as a bare file name, gets no slash; with one, a relative
  // entry would point to the root.
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += path;
  return normalize(joined);
}

}  // namespace

bool is_playlist_path(std::string_view text) {
  text = trim(text);
  if (text.find("://") != std::string_view::npos && !starts_with_ascii_ci(text, "file://")) return false;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension, so ".m3u" does not count.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "m3u" || ext == "m3u8";
}

Outcome load(std::string_view text) {
  text = trim(text);
  std::string path;
  if (starts_with_ascii_ci(text, "file://")) {
    auto p = file_url_to_path(text);
    if (!p) return LoadError{LoadError::Kind::unreadable, fmt::format("not a file address: {}", text)};
    path = std::move(*p);
  } else {
    path = std::string(text);
  }
  // c_str() would end at the NUL, and a different file from the one named would be opened.
  if (path.find('\0') != std::string::npos)
    return LoadError{LoadError::Kind::unreadable, "file name contained an unexpected NUL byte"};

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return LoadError{LoadError::Kind::unreadable, os_error_text(errno)};
  // A FIFO or device would block the caller (the main thread) in open or read: only regular
  // files are playlists.
  if (S_ISDIR(st.st_mode)) return LoadError{LoadError::Kind::unreadable, os_error_text(EISDIR)};
  if (!S_ISREG(st.st_mode)) return LoadError{LoadError::Kind::unreadable, "not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return LoadError{LoadError::Kind::too_large, {}};

  // O_NONBLOCK covers a path that turns into a FIFO after the stat call, where open could
  // otherwise wait. O_CLOEXEC keeps the descriptor out of programs started by this one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LoadError{LoadError::Kind::unreadable, os_error_text(errno)};
  // The size was checked, but a file can grow after stat and a device reports none: never
  // read more than one byte past the limit.
  std::string bytes;
  std::size_t got = 0;
  // Leaves the added bytes unset instead of filling them with zeros, so nothing past got may be
  // read until the final resize.
  auto grow = [&](std::size_t size) { bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  // The spare byte lets the read that reports the end of the file happen without growing the
  // buffer, provided the size has not changed.
  grow(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (got == bytes.size()) {
      // The buffer is full here, so a size above the limit means that more than the limit was
      // really read.
      if (bytes.size() > kMaxBytes) {
        ::close(fd);
        return LoadError{LoadError::Kind::too_large, {}};
      }
      // The cap of one byte past the limit is what lets the test above recognise a file that is
      // too large.
      grow(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxBytes + 1));
    }
    // The length asked for is never zero, because a full buffer has just been grown; a result of 0
    // therefore means the end of the file.
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return LoadError{LoadError::Kind::unreadable, os_error_text(err)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  ::close(fd);
  const std::string base = parent_folder(path);
  // Plain UTF-8 decodes to itself: parse the bytes as they are, without a copy.
  const bool plain = !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") &&
                     !bytes.starts_with("\xFE\xFF") && is_utf8(bytes);
  if (plain) return parse(bytes, std::string_view(base));
  return parse(decode(bytes), std::string_view(base));
}

std::string decode(std::string_view bytes) {
  auto begins = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (bytes.size() >= 3 && begins("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && begins("\xFF\xFE")) return utf16_lossy(bytes.substr(2), true);
  if (bytes.size() >= 2 && begins("\xFE\xFF")) return utf16_lossy(bytes.substr(2), false);
  // UTF-8 is tried before Windows-1252, since ordinary accented text in the latter is seldom valid
  // UTF-8, while the reverse test would tell little.
  if (is_utf8(bytes)) return std::string(bytes);
  return text::windows_1252_to_utf8(bytes);
}

Outcome parse(std::string_view text, std::optional<std::string_view> base) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  Playlist list;
  // Counts lines just to reserve space, and stops at the entry limit so that a file full of line
  // breaks cannot ask for more.
  std::size_t lines = 1;
  for (auto at = text.find('\n'); at != std::string_view::npos && lines < kMaxEntries; at = text.find('\n', at + 1))
    ++lines;
  list.entries.reserve(lines);
  std::optional<ExtInf> pending;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    // A lone "\r" ends a line too. The search stops at the "\n" already found, so a text without
    // "\r" is not scanned to its end for each line. "\r\n" yields an extra empty line, which is
    // skipped.
    end = std::min(text.substr(0, end).find('\r', pos), end);
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;

    if (line.front() == '#') {
      // These tags belong to HLS streams, so one of them ends the parse and whatever was collected
      // is dropped.
      if (starts_with_ascii_ci(line, "#EXT-X-")) return NotAList{};
      if (starts_with_ascii_ci(line, "#EXTINF:")) {
        // A second #EXTINF line before a location replaces the first; other comment lines leave it
        // waiting.
        pending = read_extinf(line.substr(8));
      } else if (starts_with_ascii_ci(line, "#PLAYLIST:")) {
        auto name = trim(line.substr(10));
        if (!name.empty()) list.name = unescape(name);
      }
      continue;
    }

    if (list.entries.size() >= kMaxEntries) return LoadError{LoadError::Kind::too_many, {}};
    auto info = std::move(pending);
    // Moving from an optional leaves it engaged, so without the reset the next entry would inherit
    // this one's details. Both steps come before the skips below, so a line that yields no entry
    // still uses them up.
    pending.reset();
    std::string_view cleaned = trim(strip_quotes(line));
    if (cleaned.empty()) continue;
    auto location = resolve_entry(cleaned, base);
    if (!location || location->empty()) continue;
    Entry entry;
    entry.title = info && !info->title.empty() ? unescape(info->title) : display_name(*location);
    if (info) entry.duration = info->duration;
    // Moved last, because display_name above still reads it.
    entry.location = std::move(*location);
    list.entries.push_back(std::move(entry));
  }
  if (list.entries.empty()) return LoadError{LoadError::Kind::empty, {}};
  return list;
}

// Makes a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded again.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    // The name runs to the first ";" and may be at most 8 bytes, so looking 9 bytes ahead
    // finds every usable reference.
    auto semi = text.substr(i + 1, 9).find(';');
    std::optional<char32_t> cp;
    if (semi != std::string_view::npos && semi > 0) {
      std::string_view name = text.substr(i + 1, semi);
      if (name == "lt") cp = U'<';
      else if (name == "gt") cp = U'>';
      else if (name == "amp") cp = U'&';
      else if (name == "quot") cp = U'"';
      else if (name == "apos") cp = U'\'';
      else if (name.front() == '#') {
        std::string_view digits = name.substr(1);
        int radix = 10;
        if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) radix = 16, digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint32_t value = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
          int v = radix == 16 ? hex_value(c) : (ascii_digit(c) ? c - '0' : -1);
          if (v < 0) {
            ok = false;
            break;
          }
          value = value * radix + static_cast<std::uint32_t>(v);  // at most 7 digits: no overflow
        }
        // Numbers outside Unicode, surrogates and control characters are refused and their text
        // stays as written, so "&#10;" cannot put a line break into a title.
        if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF) && value >= 0x20 &&
            !(value >= 0x7F && value <= 0x9F))
          cp = value;
      }
    }
    if (cp) {
      append_utf8(out, *cp);
      // Steps over "&", the name and ";": in "&#x41;" the semicolon is at 4 in the part after "&",
      // so i moves on by 6.
      i += semi + 2;
    } else {
      // Copies just the "&" and looks again from the next byte, so "&&lt;" still gives "&<".
      out.push_back('&');
      ++i;
    }
  }
  return out;
}

}  // namespace playlist
