/*
 * Screens JSON text before nlohmann sees it, then either builds a value or walks the text for a
 * repeated key. Both routes pass the same gate first: a byte-order-mark test and a byte scan of
 * the nesting, so the parser only meets text within the depth bound. A refusal comes out as
 * nullopt, which in the key search is also the answer for a document without repeats.
 */
#include "base/json_util.hpp"

#include <set>
#include <vector>

namespace json_util {

// Counts brackets without checking that they match, which is left to the parser. {"a":[1]} gives
// 2, {"a":"[["} gives 1, and "[[[" with limit 2 stops at the third bracket with 3.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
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
        // A stray closer must not wrap the unsigned count.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {
// nlohmann skips a leading mark by itself, so refusing one needs this test.
bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

template <class Json>
std::optional<Json> parse_as(std::string_view text, std::size_t max_depth) {
  if (has_bom(text) || nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value.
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

namespace {

// Walks the document without building it, keeping the path and each open object's keys.
class RepeatFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Runs before the push, while the top frame is still the parent, so that a container inside an
    // array takes its own index there.
    value();
    frames_.push_back(Frame{true, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    f.key = k;
    // f.key is already set, so the pointer ends in the repeated key: [{"a":1},{"a":1,"a":2}] gives
    // "/1/a".
    if (!f.keys.insert(k).second && !found) found = pointer();
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    frames_.push_back(Frame{false, {}, {}, 0});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    std::size_t next_index;  // arrays: index of the next element
  };
  // A value starts: inside an array it takes the next index.
  bool value() {
    if (!frames_.empty() && !frames_.back().object) {
      frames_.back().key = std::to_string(frames_.back().next_index++);
    }
    return true;
  }
  std::string pointer() const {
    std::string out;
    for (const auto& f : frames_) {
      out += '/';
      for (char c : f.key) {
        // Escaping byte by byte keeps an added "~" from being escaped again: "a/b" becomes "a~1b".
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out;
  }
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> find_repeated_key(std::string_view text, std::size_t max_depth) {
  if (has_bom(text) || nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  RepeatFinder finder;
  const bool valid = nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json,
                                               /*strict=*/true, /*ignore_comments=*/false);
  // The walk goes on after a repeat, so a later syntax error still discards it.
  if (!valid) return std::nullopt;
  return finder.found;
}

}  // namespace json_util
