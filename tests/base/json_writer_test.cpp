/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole
 * documents. The append functions add to a caller's string, Writer builds a document call by call,
 * and write serialises a parsed Value. Where the text can be read again, the reader in the same
 * library checks that nothing was lost on the way.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace harmalux::json {
namespace {

// Width matters: 0.1f needs one digit as a float but 17 once widened to double. Whole numbers keep
// a ".0", and the switch to an exponent comes at 1e16 for doubles but already at 1e13 for floats.
// JSON has no NaN or infinity, so both become null.
TEST(JsonWriter, WritesFloatsInTheShortestFormOfTheirWidth) {
  const auto f32 = [](float v) {
    std::string out;
    append_f32(out, v);
    return out;
  };
  const auto f64 = [](double v) {
    std::string out;
    append_f64(out, v);
    return out;
  };
  EXPECT_EQ(f32(0.1f), "0.1");
  EXPECT_EQ(f64(0.1f), "0.10000000149011612");
  EXPECT_EQ(f64(1.0), "1.0");
  EXPECT_EQ(f64(-0.0), "-0.0");
  EXPECT_EQ(f64(123.456), "123.456");
  EXPECT_EQ(f64(1e15), "1000000000000000.0");
  EXPECT_EQ(f64(1e16), "1e16");
  EXPECT_EQ(f64(1.5e300), "1.5e300");
  EXPECT_EQ(f64(0.00001), "0.00001");
  EXPECT_EQ(f64(1e-7), "1e-7");
  EXPECT_EQ(f64(-2.5e-10), "-2.5e-10");
  EXPECT_EQ(f32(1e12f), "1000000000000.0");
  EXPECT_EQ(f32(1e13f), "1e13");
  EXPECT_EQ(f32(std::numeric_limits<float>::max()), "3.4028235e38");
  EXPECT_EQ(f64(std::nan("")), "null");
  EXPECT_EQ(f32(-std::numeric_limits<float>::infinity()), "null");
}

// The fixed seed makes a failure repeatable. Random bit patterns reach every range of exponents,
// and those that are not finite are skipped because they are written as null.
TEST(JsonWriter, FloatsReadBackAsTheSameValue) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    const double wide = std::bit_cast<double>(bits);
    const float narrow = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isfinite(wide)) {
      std::string text;
      append_f64(text, wide);
      ASSERT_EQ(parse(text)->as_double(), wide) << text;
    }
    if (std::isfinite(narrow)) {
      std::string text;
      append_f32(text, narrow);
      // The shortest float text names a different double than the widened float, so the result
      // must be narrowed before it is compared.
      ASSERT_EQ(static_cast<float>(parse(text)->as_double()), narrow) << text;
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, "a\"b\\c\nd\x01\x1f\x7f é\t");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\u0001\\u001f\x7f é\\t\"");
  EXPECT_EQ(parse(out)->as_string(), "a\"b\\c\nd\x01\x1f\x7f é\t");
}

// Names from outside (MIDI ports, devices) may be any bytes: what is written is always UTF-8, each
// ill-formed part replaced by one U+FFFD as lossy decoding does, well-formed characters kept.
TEST(JsonWriter, WritesIllFormedUtf8AsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-off but possible start such as E2 82 counts as one part. ED cannot be followed by A0, so
  // in ED A0 80 each byte is replaced alone, giving three. The split literal keeps the A from
  // being read as another hex digit.
  const std::vector<Case> cases{
      {"Port \xFF", "Port " + fffd},
      {"\xC3\xA9 \xC3", "\xC3\xA9 " + fffd},
      {"\xE2\x82" "A", fffd + "A"},
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF0\x9F\x8E\xB9 \x80\"", "\xF0\x9F\x8E\xB9 " + fffd + "\\\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.in;
    ASSERT_TRUE(parse(out)) << c.in;
  }
}

TEST(JsonWriter, WritesMembersInTheChosenOrderWithNulls) {
  Writer writer;
  writer.begin_object().key("type").string("midi").key("bytes").begin_array();
  for (const int b : {144, 60, 100}) writer.unsigned_integer(static_cast<std::uint64_t>(b));
  writer.end_array().key("projectTime").f64(std::nan("")).key("error");
  // An empty optional still has to write a value, since its key is already out; it becomes null.
  writer.optional(std::optional<std::string>{}, [](Writer& w, const std::string& s) { w.string(s); });
  writer.key("nested").begin_object().end_object().key("n").signed_integer(-3).key("ok").boolean(true);
  writer.end_object();
  EXPECT_EQ(writer.text(),
            "{\"type\":\"midi\",\"bytes\":[144,60,100],\"projectTime\":null,\"error\":null,\"nested\":{},\"n\":-3,"
            "\"ok\":true}");
}

TEST(JsonWriter, SortedKeysAtEveryLevelAndRoundTrips) {
  const std::string text = "{\"z\":1,\"a\":{\"y\":[0.5,-2,\"é\"],\"b\":null},\"m\":false}";
  const auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(write(*value), text);
  // Sorting applies to the nested object too, while array elements keep their places.
  EXPECT_EQ(write(*value, KeyOrder::sorted), "{\"a\":{\"b\":null,\"y\":[0.5,-2,\"é\"]},\"m\":false,\"z\":1}");
  // A Value made from a float remembers its width, so it prints as short as append_f32 would.
  EXPECT_EQ(write(Value::number_f32(0.1f)), "0.1");
  EXPECT_EQ(write(Value::number(0.1f)), "0.10000000149011612");
}

}  // namespace
}  // namespace harmalux::json
