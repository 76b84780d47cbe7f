#pragma once
// Text helpers shared by every room: UTF-8 checking and lossy decoding, Unicode trimming,
// percent-decoding and ASCII-only comparisons. Inputs are arbitrary bytes from files, the
// network and LibVLC; nothing here throws or reads past its input.

#include <string>
#include <cstddef>
#include <string_view>

namespace text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the
// Unicode recommendation that browsers follow): a truncated 3-byte sequence is one U+FFFD,
// a stray continuation byte one each.
std::string utf8_lossy(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` bytes that ends on a character
// boundary (continuation bytes at the cut are stepped back over).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of a scalar value (the caller keeps surrogates out).
void append_utf8(std::string& out, char32_t code_point);

// Removes Unicode White_Space (ICU's u_isUWhiteSpace) from both ends; an ill-formed sequence
// ends the trim on its side.
std::string_view trim(std::string_view text);

// The byte length of the White_Space character that begins at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i);

// %XX escapes to bytes; a "%" without two hex digits and "+" stay as written. The result
// need not be UTF-8.
std::string percent_decode(std::string_view text);

// The value of one hex digit, or -1.
int hex_value(char c);

// Windows-1252 bytes as UTF-8 (the WHATWG index; its five unassigned bytes become the C1
// control of the same value).
std::string windows_1252_to_utf8(std::string_view bytes);

// Compares only ASCII letters without regard to case (the schemes, playlist tags and
// "localhost" of the locations).
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// A string as a log line quotes it: in double quotes, with quotes, backslashes and control
// characters escaped (the text forms of the error records).
std::string debug_quoted(std::string_view s);

}  // namespace text
