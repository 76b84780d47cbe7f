/*
 * Turns tag texts into search terms and into keys for comparing names. Query::from_tags trims the
 * tags, drops empty and placeholder ones, and sends titles through core and artists through
 * lead_artist, which itself starts with core. core cuts trailing bracket groups and dash tails one
 * at a time, asking keeps_tail before each cut. same_name puts both sides through core and then
 * squash, so a tag and a search result are reduced in the same way. No state is kept between
 * calls.
 */
#include "media/artwork/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/text.hpp"

namespace artwork::online {
namespace {

// The blanks on both sides are part of each separator, so a hyphen inside a word such as "Jay-Z"
// is no place to cut.
constexpr std::array<std::string_view, 3> kSeparators = {" - ", " \u2013 ", " \u2014 "};
// Must stay lower case: keeps_tail compares them with lowered words.
constexpr std::array<std::string_view, 14> kKeepWords = {"volume", "vol", "part", "pt", "chapter", "book", "side",
                                                         "act", "no", "nr", "episode", "disc", "disk", "cd"};
// The leading blank keeps "Swift" from matching "ft", and the trailing one keeps "Without" from
// matching "with".
constexpr std::array<std::string_view, 6> kGuestMarkers = {" feat.", " feat ", " ft.", " ft ", " featuring ", " with "};

// Leaves bytes outside A to Z alone and never changes the length, so offsets in a lowered copy
// also fit the original text.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_opener(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_closer(char c) { return c == ')' || c == ']' || c == '}'; }

// Decodes `s` into code points; an invalid byte reads as U+FFFD.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the sequence it reads, which is why the loop has no step of its own, and sets c
    // below zero for malformed bytes.
    U8_NEXT(p, i, n, c);
    f(c < 0 ? 0xFFFD : c);
  }
}

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// The words of a text: maximal runs of alphabetic or numeric characters.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  each_code_point(s, [&](UChar32 c) {
    if (alphanumeric(c)) {
      append_utf8(current, c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      current.clear();
    }
  });
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Tells core whether a tail belongs to the name. "(Part 2)" stays because of "part", and "(II)" as
// a lone Roman numeral; " - Remastered 2011" has two words, neither listed, and goes. "(2011)"
// goes as well, since a lone number may have at most three digits.
bool keeps_tail(std::string_view tail) {
  const auto ws = words(tail);
  for (const auto& w : ws) {
    const auto lw = ascii_lowered(w);
    if (std::find(kKeepWords.begin(), kKeepWords.end(), lw) != kKeepWords.end()) return true;
  }
  if (ws.size() == 1) {
    const auto& w = ws.front();
    const bool digits = w.size() <= 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Upper case is required, so ordinary words in small letters do not pass as numerals.
    const bool roman = std::all_of(w.begin(), w.end(), [](char c) {
      return c == 'C' || c == 'I' || c == 'L' || c == 'V' || c == 'X';
    });
    if (digits || roman) return true;
  }
  return false;
}

// Start of the trailing bracket group of `s` (which ends with a closer), if it has one.
std::optional<std::size_t> trailing_group(std::string_view s) {
  if (s.empty() || !is_closer(s.back())) return std::nullopt;
  // Walks back from the end and counts nesting without telling bracket kinds apart. In "A (b [c])"
  // the depth rises to 2, "[" lowers it to 1, and "(" at index 2 is the start.
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (is_closer(c)) {
      ++depth;
    } else if (is_opener(c)) {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

// The latest start among all separators, pointing at the blank before the dash.
std::optional<std::size_t> last_separator(std::string_view s) {
  std::optional<std::size_t> at;
  for (auto sep : kSeparators) {
    auto p = s.rfind(sep);
    if (p != std::string_view::npos && (!at || p > *at)) at = p;
  }
  return at;
}

// Folds of the Latin-1 Supplement and Latin Extended-A letters, indexed from U+00C0.
char fold(UChar32 c) {
  struct Range {
    UChar32 first, last;
    char to;
  };
  // Both ends of a range are included. Letters that become two, such as U+00C6, are not here;
  // squash handles them before it calls fold.
  static constexpr Range ranges[] = {
      {0xC0, 0xC5, 'a'}, {0xE0, 0xE5, 'a'}, {0x100, 0x105, 'a'}, {0xC7, 0xC7, 'c'}, {0xE7, 0xE7, 'c'},
      {0x106, 0x10D, 'c'}, {0x10E, 0x111, 'd'}, {0xC8, 0xCB, 'e'}, {0xE8, 0xEB, 'e'}, {0x112, 0x11B, 'e'},
      {0x11C, 0x123, 'g'}, {0xCC, 0xCF, 'i'}, {0xEC, 0xEF, 'i'}, {0x128, 0x131, 'i'}, {0x139, 0x13E, 'l'},
      {0x141, 0x142, 'l'}, {0xD1, 0xD1, 'n'}, {0xF1, 0xF1, 'n'}, {0x143, 0x148, 'n'}, {0xD2, 0xD6, 'o'},
      {0xD8, 0xD8, 'o'}, {0xF2, 0xF6, 'o'}, {0xF8, 0xF8, 'o'}, {0x14C, 0x151, 'o'}, {0x154, 0x159, 'r'},
      {0x15A, 0x161, 's'}, {0x162, 0x165, 't'}, {0xD9, 0xDC, 'u'}, {0xF9, 0xFC, 'u'}, {0x168, 0x173, 'u'},
      {0xDD, 0xDD, 'y'}, {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'}, {0x176, 0x178, 'y'}, {0x179, 0x17E, 'z'},
  };
  for (const auto& r : ranges)
    if (c >= r.first && c <= r.last) return r.to;
  // Zero means "no fold", and squash tests for it.
  return 0;
}

}  // namespace

// Needs an artist and at least one of title and album. Either artist tag stands in for the other
// when that one is missing or unusable.
std::optional<Query> Query::from_tags(const tags::Tags& t) {
  auto usable = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string s(text::trim(*v));
    if (s.empty() || tags::placeholder(s)) return std::nullopt;
    return s;
  };
  auto decorated = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    auto s = usable(v);
    if (!s) return std::nullopt;
    auto c = core(*s);
    if (c.empty()) return std::nullopt;
    return c;
  };
  const auto album_artist = usable(t.album_artist);
  auto artist = usable(t.artist);
  if (!artist) artist = album_artist;
  if (!artist) return std::nullopt;
  Query q;
  q.title = decorated(t.title);
  q.album = decorated(t.album);
  if (!q.title && !q.album) return std::nullopt;
  q.artist = lead_artist(*artist);
  q.album_artist = lead_artist(album_artist ? *album_artist : *artist);
  return q;
}

// Each pass removes one tail. "Song (Live) - Remastered 2011" is cut at 11 to "Song (Live)", then
// at 5 to "Song". Every cut shortens the text, so the loop ends.
std::string core(std::string_view text) {
  const std::string trimmed(text::trim(text));
  std::string s = trimmed;
  for (;;) {
    const auto sep = last_separator(s);
    const auto group = trailing_group(s);
    if (!sep && !group) break;
    // The later start takes the smaller tail first. "Song - Part 1 (Live)" has starts 4 and 14;
    // cutting at 14 leaves "Song - Part 1", whose tail is kept.
    const std::size_t h = sep && group ? std::max(*sep, *group) : (sep ? *sep : *group);
    if (keeps_tail(std::string_view(s).substr(h))) break;
    s = std::string(text::trim(std::string_view(s).substr(0, h)));  // its start is trimmed already
  }
  // A name that is one bracket group, such as "(Intro)", would be cut to nothing, so the trimmed
  // text is given back.
  return s.empty() ? trimmed : s;
}

std::string lead_artist(std::string_view text) {
  const std::string c = core(text);
  const std::string lower = ascii_lowered(c);
  std::size_t at = std::string::npos;
  // npos is the largest size_t, so min yields the earliest marker found, or npos when none is.
  for (auto marker : kGuestMarkers) at = std::min(at, lower.find(marker));
  if (at == std::string::npos) return c;
  return std::string(text::trim(std::string_view(c).substr(0, at)));
}

// For example, "Björk & Ælla 2" becomes "bjorkaella2". A text of punctuation alone becomes empty.
std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](UChar32 c) {
    // The void() after the comma gives each return the same type; append returns a reference,
    // which would clash with the plain return below.
    if (c == 0xC6 || c == 0xE6) return out.append("ae"), void();
    if (c == 0x152 || c == 0x153) return out.append("oe"), void();
    if (c == 0xDF) return out.append("ss"), void();
    if (char f = fold(c)) return out.push_back(f), void();
    if (!alphanumeric(c)) return;
    if (c < 0x80) return out.push_back(ascii_lower(static_cast<char>(c))), void();
    std::string lower;
    // The root locale keeps the result independent of the user's language, so keys come out the
    // same everywhere.
    icu::UnicodeString(c).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    out += lower;
  });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  const auto sa = squash(core(a));
  // The emptiness test stops two names made of symbols alone from counting as equal: "!!!" does
  // not even match itself.
  return !sa.empty() && sa == squash(core(b));
}

std::string lucene(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '"' || c == '\\'; }, ' ');
  return out;
}

// Works on bytes, so a two-byte letter gives two escapes: "é" becomes %C3%A9. The loop variable is
// unsigned so that the shift below stays within 0 to 15.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace artwork::online
