/*
 * Feeds JSON texts to the parser and checks what comes back: either the value tree or a problem
 * worded with its line and column. Syntax cases go through outcome, which folds both results into
 * one string, so a table can hold good and bad texts side by side. Number cases are parsed twice,
 * alone and followed by 16 blanks, so that the quicker way for short numbers and the general one
 * must agree. The remaining tests cover source offsets, repeated keys, a document that outlives
 * its text, and a hook that can stop the parse.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.h"

namespace harmalux::json {
namespace {

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// A problem stores a place in the text, so describe needs the same text again to turn it into a
// line and column.
std::string outcome(std::string_view text) {
  const auto value = parse(text);
  return value ? "ok" : describe(text, value.error());
}

TEST(JsonReader, DescribesTheFirstSyntaxProblemWhereItStopped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A column counts the bytes read on the line, so "[1," ends at column 3, and a newline resets it
  // to 0. Malformed UTF-8 is reported once the closing quote is read: one bad byte between quotes
  // gives column 3. Nesting may go 127 deep: the 128th bracket fails, and 127 openings of five
  // bytes plus one brace give 127 * 5 + 1 = 636.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"trux", "expected ident at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      // Numbers with text after them take a quicker way, which must fail just the same.
      {"[01,                ]", "invalid number at line 1 column 3"},
      {"[-x                 ]", "invalid number at line 1 column 3"},
      {"[1.                 ]", "invalid number at line 1 column 4"},
      {"[1.x                ]", "invalid number at line 1 column 4"},
      {"[1ex                ]", "invalid number at line 1 column 4"},
      {"[1.5.5              ]", "expected `,` or `]` at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {repeat("{\"a\":", 127) + "{", "recursion limit exceeded at line 1 column 636"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {" \t\r\n{\"a\":[1,-2,3.5e-1,\"x\\u00e9\\ud83d\\ude00\",true,false,null]}\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(JsonReader, KeepsIntegersApartFromFractionsAndExponents) {
  struct Case {
    std::string text;
    Kind kind;
    double value;
  };
  // Spelling and range pick the kind: a point or an exponent makes a Float even of a whole value,
  // and an integer past 64 bits becomes one too, so 18446744073709551615 is Unsigned and one more
  // is Float. A tiny 1e-400 sinks to 0 without an error.
  const std::vector<Case> cases = {
      {"60", Kind::Unsigned, 60},
      {"60.0", Kind::Float, 60},
      {"6e1", Kind::Float, 60},
      {"-1", Kind::Signed, -1},
      {"-0", Kind::Float, -0.0},  // no negative zero among integers
      {"18446744073709551615", Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
      {"1e-400", Kind::Float, 0},
      {"0.1", Kind::Float, 0.1},
      {"-0.0", Kind::Float, -0.0},
      {"9999999", Kind::Unsigned, 9999999},
      {"-9999999", Kind::Signed, -9999999},
      {"99999999", Kind::Unsigned, 99999999},
  };
  // Alone, and with text after it, where short numbers take a quicker way.
  for (const auto& c : cases) {
    for (const auto& text : {c.text, c.text + std::string(16, ' ')}) {
      const auto value = parse(text);
      ASSERT_TRUE(value) << text;
      EXPECT_EQ(value->kind(), c.kind) << text;
      EXPECT_EQ(value->as_double(), c.value) << text;
      // -0.0 == 0.0 is true, so the sign needs its own check.
      EXPECT_EQ(std::signbit(value->as_double()), std::signbit(c.value)) << text;
    }
  }
  // As a double this value rounds to 2^64, the same as its successor, so the table cannot show
  // that the last digit survived; the exact integer can.
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), UINT64_MAX);
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

TEST(JsonReader, FractionsAreTheNearestDouble) {
  // Short decimals take a quicker way than long ones: both must give the nearest double.
  std::vector<std::string> texts = {"0.1", "0.125", "1562.475", "-0.0", "0.30000000000000004", "4.35", "1e22",
                                    "1e23", "9007199254740993.0", "9007199254740992.5", "123456789012345678.5",
                                    "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "3.14159265358979323846",
                                    "0.000000000000000000000000001", "12345678901234567890e-10", "8.5e-22", "7E+21"};
  // A fixed spread of ordinary decimals, the same on each run: i = 13 gives 102947 % 100003 = 2944
  // and 1361477 % 1000003 = 361474, so "2944.361474".
  for (int i = 1; i < 2000; ++i) texts.push_back(fmt::format("{}.{}", i * 7919 % 100003, i * 104729 % 1000003));
  // Seven and eight digits a side, where the quicker way ends.
  for (const char* whole : {"1", "9999999", "12345678"}) {
    for (const char* fraction : {"0000001", "9999999", "12345678", "99999999"}) {
      texts.push_back(fmt::format("{}.{}", whole, fraction));
      texts.push_back(fmt::format("-{}.{}", whole, fraction));
    }
  }
  for (const auto& text : texts) {
    const double expected = std::strtod(text.c_str(), nullptr);
    for (const auto& padded : {text, text + std::string(16, ' ')}) {
      const auto value = parse(padded);
      ASSERT_TRUE(value) << padded;
      // Comparing bits catches an error in the last place and also tells -0.0 from 0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value->as_double()), std::bit_cast<std::uint64_t>(expected)) << padded;
    }
  }
}

TEST(JsonReader, KeepsMembersInOrderWithRepeatsAndTheirPlaces) {
  const std::string text = "{\"b\": 1, \"a\": [2], \"b\": \"\\\"x\\\"\"}";
  const auto value = parse(text);
  ASSERT_TRUE(value);
  const auto& members = value->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].value.as_string(), "\"x\"");
  EXPECT_EQ(value->find("b")->as_string(), "\"x\"");  // the last one
  // begin is the value's first byte and end one past its last: here 14 and 17, three bytes.
  // key_end, 12, lies just past the key's closing quote.
  EXPECT_EQ(text.substr(members[1].value.begin(), members[1].value.end() - members[1].value.begin()), "[2]");
  EXPECT_EQ(text.substr(0, members[1].key_end), "{\"b\": 1, \"a\"");
}

TEST(JsonReader, ALargeDocumentStaysWholeWhenMovedAwayFromItsText) {
  // Big enough to spread over several storage blocks; strings with and without escapes.
  constexpr int COUNT = 100000;
  std::string text = "[";
  for (int i = 0; i < COUNT; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"k":"v)" + n + R"(","e\n":"\u00e9)" + n + R"(","n":[)" + n + "]}";
  }
  text += "]";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed);
  const Document document = std::move(*parsed);
  // The length is the same, so the string's buffer is overwritten in place and a view left
  // pointing into it would read blanks.
  text.assign(text.size(), ' ');  // the document keeps its own copy
  ASSERT_EQ(document.items().size(), std::size_t{COUNT});
  // Steps of 997 check 101 items spread from 0 to 99700.
  for (int i = 0; i < COUNT; i += 997) {
    const Value& item = document.items()[static_cast<std::size_t>(i)];
    ASSERT_EQ(item.members().size(), 3u);
    EXPECT_EQ(item.find("k")->as_string(), "v" + std::to_string(i));
    EXPECT_EQ(item.members()[1].key, "e\n");
    EXPECT_EQ(item.find("e\n")->as_string(), "é" + std::to_string(i));
    EXPECT_EQ(item.find("n")->items()[0].as_unsigned(), static_cast<std::uint64_t>(i));
  }
}

TEST(JsonReader, TheOutermostObjectsMembersAreSeenAsTheyAreRead) {
  // A problem the hook finds comes before a syntax fault later in the text.
  const std::string text = "{\"type\": 3, \"x\": ";
  std::vector<std::string> seen;
  // The hook runs once a member's value has been read: an empty optional lets the parse go on, a
  // Problem ends it and becomes its error. Here it points past the 3, at offset 10, hence column
  // 10. The broken end of the text is not reached, so "x" is missing from seen.
  const auto value = parse(text, [&](const Member& member) -> std::optional<Problem> {
    seen.emplace_back(member.key);
    if (member.key == "type") return Problem{"bad tag", member.value.end()};
    return std::nullopt;
  });
  ASSERT_FALSE(value);
  EXPECT_EQ(describe(text, value.error()), "bad tag at line 1 column 10");
  EXPECT_EQ(seen, std::vector<std::string>{"type"});
}

}  // namespace
}  // namespace harmalux::json
