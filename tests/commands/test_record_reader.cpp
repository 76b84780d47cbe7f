// The field-table reader of record arguments: objects and arrays, required and optional
// fields, and the errors' wording.

#include <gtest/gtest.h>

#include "commands/record_reader.hpp"

using nlohmann::json;

namespace {

// The defaults differ from the values used in most inputs, so a field that was skipped can be told
// from one that was read. The defaulted comparison covers every field, including those an input
// leaves out.
struct Sample {
  std::string name;
  std::uint32_t rate = 48000;
  bool enabled = false;
  std::uint16_t port = 9266;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

constexpr auto optional = commands::Presence::optional;
constexpr auto required = commands::Presence::required;

// The order of the table is the order of reading and so decides which error is reported when
// several fields are wrong. An entry without a presence is required: `rate` must be given even
// though the struct has a default for it. There are no positions, as this table serves the object
// form.
constexpr commands::Field<Sample> kObjectFields[] = {
    {"name", &Sample::name},
    {"rate", &Sample::rate},
    {"enabled", &Sample::enabled, optional},
    {"port", &Sample::port, optional},
    {"tags", &Sample::tags, optional},
};

// The array form holds name, port, rate: the table reads rate before port.
constexpr commands::Field<Sample> kArrayFields[] = {
    {"name", &Sample::name, required, 0},
    {"rate", &Sample::rate, required, 2},
    {"port", &Sample::port, optional, 1},
    {"enabled", &Sample::enabled, optional, 3},
};

struct Case {
  json input;
  // Holds either the record that must result or the exact error text; a string literal in a case
  // selects the second.
  std::variant<Sample, std::string> expected;
};

// Runs a case table against one form and one field table. A failed ASSERT leaves just this
// function, so the remaining cases are skipped while the calling test goes on.
void check(const std::vector<Case>& cases, const commands::RecordForm& form,
           std::span<const commands::Field<Sample>> fields) {
  for (const auto& c : cases) {
    auto read = commands::read_record<Sample>(c.input, form, fields);
    if (const auto* want = std::get_if<Sample>(&c.expected)) {
      ASSERT_TRUE(read) << c.input.dump() << ": " << read.error();
      EXPECT_EQ(*read, *want) << c.input.dump();
    } else {
      ASSERT_FALSE(read) << c.input.dump();
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected)) << c.input.dump();
    }
  }
}

// Member names are compared with their case, so "Name" is an unknown member and its wrong type
// does not matter. An optional field may be absent but not null: null for `enabled` is a type
// error and does not bring back the default. For whole numbers the value counts and not the
// spelling, so 44100.0 is read as 44100 while 1.5 is refused.
TEST(RecordReader, ObjectMembersByTable) {
  const std::vector<Case> cases = {
      // optional members keep the defaults; other members are ignored
      {json{{"name", "A"}, {"rate", 44100}}, Sample{"A", 44100, false, 9266, {}}},
      {json{{"name", "A"}, {"rate", 0}, {"extra", {1, 2}}, {"Name", 5}}, Sample{"A", 0, false, 9266, {}}},
      {json{{"name", ""}, {"rate", 1}, {"enabled", true}, {"port", 65535}, {"tags", {"x", "y"}}},
       Sample{"", 1, true, 65535, {"x", "y"}}},
      // a whole number written with a fraction part is still a number of the field's type
      {json{{"name", "A"}, {"rate", 44100.0}, {"port", 80.0}}, Sample{"A", 44100, false, 80, {}}},
      // missing and mistyped members
      {json{{"rate", 1}}, "missing field `name`"},
      {json::object(), "missing field `name`"},
      {json{{"name", 5}, {"rate", 1}}, "invalid type: integer `5`, expected a string"},
      {json{{"name", nullptr}, {"rate", 1}}, "invalid type: null, expected a string"},
      {json{{"name", "A"}, {"rate", 1}, {"enabled", nullptr}}, "invalid type: null, expected a boolean"},
      {json{{"name", "A"}, {"rate", 1}, {"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {json{{"name", "A"}, {"rate", "1"}}, "invalid type: string \"1\", expected u32"},
      {json{{"name", "A"}, {"rate", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {json{{"name", "A"}, {"rate", true}}, "invalid type: boolean `true`, expected u32"},
      {json{{"name", "A"}, {"rate", 1}, {"tags", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {json{{"name", "A"}, {"rate", 1}, {"tags", {"x", 2}}}, "invalid type: integer `2`, expected a string"},
      // out of range
      {json{{"name", "A"}, {"rate", -1}}, "invalid value: integer `-1`, expected u32"},
      {json{{"name", "A"}, {"rate", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
      {json{{"name", "A"}, {"rate", 1}, {"port", 65536}}, "invalid value: integer `65536`, expected u16"},
      {json{{"name", "A"}, {"rate", 1}, {"port", -1}}, "invalid value: integer `-1`, expected u16"},
      // the first field of the table that fails answers
      {json{{"rate", "x"}}, "missing field `name`"},
      {json{{"name", "A"}, {"port", "x"}}, "missing field `rate`"},
      {json{{"name", 1}, {"rate", "x"}}, "invalid type: integer `1`, expected a string"},
      // anything but an object
      {json("A"), "invalid type: string \"A\", expected struct Sample"},
      {json(3), "invalid type: integer `3`, expected struct Sample"},
      {json(nullptr), "invalid type: null, expected struct Sample"},
      {json::array({"A", 1}), "invalid type: sequence, expected struct Sample"},
  };
  // Arrays are not accepted unless the form says so, which is why the last case reports a sequence
  // as a wrong type and not as a wrong length.
  check(cases, {"struct Sample"}, kObjectFields);
}

// With these positions ["A", 80, 44100] is read as name, port and rate. The smallest length
// follows from the last required position: `rate` stands at 2, so three elements are needed, and
// the optional `port` before it cannot be left out. The largest is the table's four fields. The
// error for a wrong length names four elements even though three are enough.
TEST(RecordReader, ArrayFormInPositionOrder) {
  const std::vector<Case> cases = {
      {json::array({"A", 80, 44100}), Sample{"A", 44100, false, 80, {}}},
      {json::array({"A", 80, 44100, true}), Sample{"A", 44100, true, 80, {}}},
      // the object form reads by key, whatever the positions
      {json{{"rate", 1}, {"name", "A"}}, Sample{"A", 1, false, 9266, {}}},
      // too short for the required fields, too long for the table
      {json::array({"A", 80}), "invalid length 2, expected struct Sample with 4 elements"},
      {json::array(), "invalid length 0, expected struct Sample with 4 elements"},
      {json::array({"A", 80, 1, true, 5}), "invalid length 5, expected struct Sample with 4 elements"},
      // elements are read in array order: the port's error before the rate's
      {json::array({"A", "p", "r"}), "invalid type: string \"p\", expected u16"},
      {json::array({"A", 80, -1}), "invalid value: integer `-1`, expected u32"},
      {json::array({"A", 80, 1, nullptr}), "invalid type: null, expected a boolean"},
  };
  check(cases, {"struct Sample", commands::ArrayForm::accepted}, kArrayFields);

  // A record whose array form is described in its own words.
  auto read = commands::read_record<Sample>(json::array({"A"}), {"struct Sample", commands::ArrayForm::accepted, "3 values"},
                                            std::span(kArrayFields));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid length 1, expected 3 values");
}

// A variant is read as its index in the list of names, so "dante" gives 1. The match is exact:
// "AES67" and the empty string are unknown variants, whereas a number or an array is a wrong type.
// Both kinds of error end with the same text of what was expected, which the caller supplies.
TEST(RecordReader, UnitVariants) {
  static constexpr std::string_view kNames[] = {"aes67", "dante"};
  constexpr std::string_view expected = "one of `aes67`, `dante`";
  EXPECT_EQ(commands::read_variant(json("dante"), kNames, expected), 1u);
  EXPECT_EQ(commands::read_variant(json("AES67"), kNames, expected).error(),
            "unknown variant `AES67`, expected one of `aes67`, `dante`");
  EXPECT_EQ(commands::read_variant(json(""), kNames, expected).error(), "unknown variant ``, expected one of `aes67`, `dante`");
  EXPECT_EQ(commands::read_variant(json(1), kNames, expected).error(),
            "invalid type: integer `1`, expected one of `aes67`, `dante`");
  EXPECT_EQ(commands::read_variant(json::array({"aes67"}), kNames, expected).error(),
            "invalid type: sequence, expected one of `aes67`, `dante`");
}

}  // namespace
