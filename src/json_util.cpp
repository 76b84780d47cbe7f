/*
 * Parses JSON text into nlohmann values with the library's parse exceptions turned off, after a
 * scan has bounded how deeply the text nests. Both public parsers share one template, which
 * refuses a byte order mark or excess depth before the library sees the text and reports every
 * refusal as nullopt. A separate helper names a value's type in words.
 */
#include "json_util.hpp"

namespace json_util {

// Counts brackets without checking that they pair up, so "[{}]" gives 2. The scan stops one past
// the limit: with limit 2, "[[[" returns 3.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth around.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {
bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

template <class Json>
std::optional<Json> parse_as(std::string_view text, std::size_t max_depth) {
  // The library would skip a leading byte order mark, so it has to be refused here.
  if (has_bom(text) || nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
  return parse_as<nlohmann::json>(text, max_depth);
}

std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth) {
  return parse_as<nlohmann::ordered_json>(text, max_depth);
}

std::string_view type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace json_util
