#pragma once
// The reader of the records that commands take as arguments (and that the settings file
// stores): each record is described by a table of its fields, and read_record turns a JSON
// value into the record by that table, with the argument errors' wording ("invalid type:
// {value}, expected {what}", "missing field `{key}`", "invalid length {n}, expected {what}").
//
// A value is read as an object (members looked up by key, other members ignored) or, where
// the record allows it, as an array of the members in table order. Fields are read in table
// order (an array's in the order of their positions) and the first one that fails answers; an optional field that is absent keeps the
// record's default. null is never a value for a field: it fails as the wrong type.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands {

enum class Presence { required, optional };

// One member of record R: its key, the member it fills and whether it may be absent. The
// member's type chooses how the value is checked: bool, u16, u32 (whole numbers in range,
// also when written as 5.0), text, or a list of texts.
template <class R>
struct Field {
  std::string_view key;
  std::variant<bool R::*, std::uint16_t R::*, std::uint32_t R::*, std::string R::*, std::vector<std::string> R::*>
      member;
  Presence presence = Presence::required;
  // Its place in the array form where that differs from its place in the table.
  std::optional<std::size_t> position = std::nullopt;
};

// How a record may be written besides an object.
enum class ArrayForm {
  refused,   // only an object; an array fails as the wrong type
  accepted,  // an array of at most one value per field, in table order; the required ones present
};

struct RecordForm {
  std::string_view name;  // what a value of another type is told it should be ("struct WsSettings")
  ArrayForm array = ArrayForm::refused;
  // What an array of the wrong length is told it should be; empty: "{name} with {n} elements".
  std::string_view length_expected = {};
};

// "missing field `{key}`".
std::string missing_field_text(std::string_view key);

namespace reader_detail {

enum class Kind { boolean, u16, u32, text, texts };

// The error of a field's value, none when it reads as `kind`.
std::optional<std::string> check_member(const nlohmann::json& value, Kind kind);
// The error of the value's own form: not an object (nor an accepted array), or an array
// longer than the table or too short for its required fields.
std::optional<std::string> check_form(const nlohmann::json& value, const RecordForm& form, std::size_t fields,
                                      std::size_t required_prefix);

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Kind::u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::u32;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::text;
  else return Kind::texts;
}

template <class T>
T value_as(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>)
    return value.get<T>();
  else if (value.is_number_float()) return static_cast<T>(value.get<double>());
  else return static_cast<T>(value.get<std::uint64_t>());
}

}  // namespace reader_detail

// Reads `value` as an R by `fields`, starting from R's defaults.
template <class R>
std::expected<R, std::string> read_record(const nlohmann::json& value, const RecordForm& form,
                                          std::span<const Field<R>> fields) {
  auto position = [&](std::size_t i) { return fields[i].position.value_or(i); };
  // The array form must reach the last required field.
  std::size_t required_prefix = 0;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::required) required_prefix = std::max(required_prefix, position(i) + 1);
  if (auto error = reader_detail::check_form(value, form, fields.size(), required_prefix))
    return std::unexpected(std::move(*error));
  // An array is read in its own order.
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (value.is_array())
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return position(a) < position(b); });
  R record{};
  for (const std::size_t i : order) {
    const Field<R>& field = fields[i];
    const nlohmann::json* member = nullptr;
    if (value.is_array()) {
      if (position(i) < value.size()) member = &value[position(i)];
    } else if (auto it = value.find(std::string(field.key)); it != value.end()) {
      member = &*it;
    }
    if (!member) {
      if (field.presence == Presence::required) return std::unexpected(missing_field_text(field.key));
      continue;
    }
    auto error = std::visit(
        [&](auto R::*slot) -> std::optional<std::string> {
          using T = std::remove_reference_t<decltype(record.*slot)>;
          if (auto e = reader_detail::check_member(*member, reader_detail::kind_of<T>())) return e;
          record.*slot = reader_detail::value_as<T>(*member);
          return std::nullopt;
        },
        field.member);
    if (error) return std::unexpected(std::move(*error));
  }
  return record;
}

template <class R, std::size_t N>
std::expected<R, std::string> read_record(const nlohmann::json& value, const RecordForm& form,
                                          const Field<R> (&fields)[N]) {
  return read_record<R>(value, form, std::span<const Field<R>>(fields, N));
}

// Reads `value` as one of the texts `names` (a unit variant): its index, else the error
// "invalid type: {value}, expected {expected}" for a value that is not text, or
// "unknown variant `{text}`, expected {expected}".
std::expected<std::size_t, std::string> read_variant(const nlohmann::json& value, std::span<const std::string_view> names,
                                                     std::string_view expected);

}  // namespace commands
