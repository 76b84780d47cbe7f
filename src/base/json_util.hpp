#pragma once
// Parsing JSON that comes from outside (files, replies, packets): never throws, and refuses
// a document nested deeper than a fixed bound before building any value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_util {

inline constexpr std::size_t kMaxDepth = 64;

// The deepest nesting of arrays and objects in `text`, counted outside strings. Stops
// counting (and answers limit + 1) as soon as `limit` is exceeded.
std::size_t nesting_depth(std::string_view text, std::size_t limit = kMaxDepth);

// Strict JSON (no comments, nothing after the value); nullopt for anything else, for a
// document nested deeper than max_depth, and for a UTF-8 byte-order mark.
std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth = kMaxDepth);

// The JSON pointer (RFC 6901) of the first object member whose key repeats an earlier key
// of the same object ("/config/host"); nullopt when no key repeats or the text is not JSON
// that parse() accepts. nlohmann keeps only the last of repeated keys, so a reader that must
// refuse repeats asks the text.
std::optional<std::string> find_repeated_key(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace json_util
