/*
 * Checks that typed reads of parsed JSON accept a value only when its kind and range fit the
 * requested type. Text goes through parse and then read_as, and a failure at either stage is
 * turned by describe into a message with line and column. The tests compare whole messages, so
 * wording and positions are both fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace harmalux::json {
namespace {

// Both failures are described against the original text, from which the line and column are shown.
// Success collapses to "ok", so this helper proves acceptance but not the value read.
template <class T>
std::string read_text(std::string_view text) {
  const auto value = parse(text);
  if (!value) return describe(text, value.error());
  const auto read = read_as<T>(*value);
  return read ? "ok" : describe(text, read.error());
}

TEST(JsonRecord, ScalarsTakeOnlyTheirOwnKindAndWidth) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected;
  };
  const auto u8 = read_text<std::uint8_t>;
  const auto u16 = read_text<std::uint16_t>;
  const auto u32 = read_text<std::uint32_t>;
  // Columns count from 1. A wrong kind points at the value's start, so the inner array in "[1,
  // [2]]" is at column 5; an integer out of range points at its last digit, so " -1" gives column
  // 3.
  const std::vector<Case> cases = {
      {u8, "255", "ok"},
      {u8, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {u8, " -1", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {u8, "60.0", "invalid type: floating point `60.0`, expected u8 at line 1 column 1"},
      {u8, "6e1", "invalid type: floating point `60.0`, expected u8 at line 1 column 1"},
      {u8, "\"5\"", "invalid type: string \"5\", expected u8 at line 1 column 1"},
      {u16, "65535", "ok"},
      {u16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {u32, "4294967295", "ok"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {u32, "null", "invalid type: null, expected u32 at line 1 column 1"},
      {read_text<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {read_text<bool>, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 1"},
      {read_text<float>, "1", "ok"},
      {read_text<float>, "true", "invalid type: boolean `true`, expected f32 at line 1 column 1"},
      {read_text<double>, "null", "invalid type: null, expected f64 at line 1 column 1"},
      {read_text<std::string>, "null", "invalid type: null, expected a string at line 1 column 1"},
      {read_text<std::optional<std::string>>, "null", "ok"},
      {read_text<std::optional<std::string>>, "3", "invalid type: integer `3`, expected a string at line 1 column 1"},
      {read_text<std::vector<std::uint8_t>>, "{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {read_text<std::vector<std::uint8_t>>, "[1, [2]]", "invalid type: sequence, expected u8 at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// Unlike integers, a float too large for its width is no error: 1e39 is beyond the largest float,
// about 3.4e38, and reads as infinity with its sign kept.
TEST(JsonRecord, ThirtyTwoBitFloatsRoundAndOverflowToInfinity) {
  EXPECT_EQ(*read_as<float>(*parse("0.1")), 0.1f);
  EXPECT_EQ(*read_as<float>(*parse("3.4028235e38")), 3.4028235e38f);
  EXPECT_EQ(*read_as<float>(*parse("1e39")), INFINITY);
  EXPECT_EQ(*read_as<float>(*parse("-1e39")), -INFINITY);
}

}  // namespace
}  // namespace harmalux::json
