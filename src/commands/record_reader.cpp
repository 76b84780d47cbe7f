/*
 * Checks JSON values for the record reader and words the errors of those that do not fit.
 * read_record first passes the whole value through check_form, then each member it finds through
 * check_member, and converts a member only after its check answered nothing. Scalar fields go on
 * to check_plain_value, so a record's field and a plain command argument are refused in the same
 * words.
 */
#include "commands/record_reader.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"

namespace commands {

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }

namespace reader_detail {

std::optional<std::string> check_member(const nlohmann::json& value, Kind kind) {
  switch (kind) {
    case Kind::boolean: return check_plain_value(value, ArgType::boolean);
    case Kind::u16: return check_plain_value(value, ArgType::u16);
    case Kind::u32: return check_plain_value(value, ArgType::u32);
    case Kind::text: return check_plain_value(value, ArgType::string);
    case Kind::texts:
      if (!value.is_array()) return invalid_type_text(value, "a sequence");
      // An empty list passes. The error describes the failing entry, not the list: ["a", 5]
      // answers "invalid type: integer `5`, expected a string".
      for (const auto& entry : value)
        if (auto error = check_plain_value(entry, ArgType::string)) return error;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> check_form(const nlohmann::json& value, const RecordForm& form, std::size_t fields,
                                      std::size_t required_prefix) {
  if (value.is_object()) return std::nullopt;
  if (!value.is_array() || form.array == ArrayForm::refused) return invalid_type_text(value, form.name);
  // With four fields and the last required one at position 1, required_prefix is 2, so arrays of 2
  // to 4 values pass.
  if (value.size() <= fields && value.size() >= required_prefix) return std::nullopt;
  if (!form.length_expected.empty())
    return fmt::format("invalid length {}, expected {}", value.size(), form.length_expected);
  return fmt::format("invalid length {}, expected {} with {} elements", value.size(), form.name, fields);
}

}  // namespace reader_detail

std::expected<std::size_t, std::string> read_variant(const nlohmann::json& value, std::span<const std::string_view> names,
                                                     std::string_view expected) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

}  // namespace commands
