/*
 * Builds JSON text by appending to one string, from single calls on a Writer or from a walk over a
 * whole Value. The walk uses the same Writer calls, so commas are decided in one place,
 * separate(), which reads a stack with one flag per open container and a flag left by key(). The
 * caller keeps the order: in an object a key goes before each value, and each end call closes the
 * container opened last.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/utf8.h"

namespace harmalux::json {
namespace {

// Shortest round-trip digits laid out as fixed notation while the decimal exponent stays below
// `max_fixed` (and above -5), otherwise as d.ddde±x; whole values keep ".0".
template <class F>
void append_float(std::string& out, F value, int max_fixed) {
  // to_chars would give inf or nan here, which JSON has no form for and which lack the 'e' that
  // the split below relies on.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // The sign goes out first so that `digits` holds digits alone; negative zero keeps its sign and
  // becomes -0.0.
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  digits.reserve(24);
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the text is 1.2345e+03: digits 12345 and exponent 3 give k = -1 and kk = 4, so the
  // point follows the fourth digit.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
  // Whole values: 1500 has digits 15, k = 2 and kk = 4, giving 1500.0. Zero has the digit 0, k = 0
  // and kk = 1, giving 0.0.
  if (k >= 0 && kk <= max_fixed) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_fixed) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk = -3, so three zeros stand between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // With one digit before the point the exponent is kk - 1, written without plus or padding:
    // 1e+20 becomes 1e20.
    out += std::to_string(kk - 1);
  }
}

// Recurses once per level of nesting, handing `sorted` down so that it holds for inner objects
// too.
void write_value(Writer& writer, const Value& value, bool sorted) {
  switch (value.kind()) {
    case Kind::Null: writer.null(); break;
    case Kind::Bool: writer.boolean(value.as_bool()); break;
    case Kind::Unsigned: writer.unsigned_integer(value.as_unsigned()); break;
    case Kind::Signed: writer.signed_integer(value.as_signed()); break;
    case Kind::Float:
      // The value was widened from a float, so narrowing it back is exact; written as a double,
      // 0.1f would show its extra digits.
      if (value.is_f32()) {
        writer.f32(static_cast<float>(value.as_float()));
      } else {
        writer.f64(value.as_float());
      }
      break;
    case Kind::String: writer.string(value.as_string()); break;
    case Kind::Array:
      writer.begin_array();
      for (const Value& item : value.items()) write_value(writer, item, sorted);
      writer.end_array();
      break;
    case Kind::Object: {
      const auto& members = value.members();
      // Positions are sorted instead of members, which are a read-only view into the document.
      std::vector<std::size_t> order(members.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      if (sorted) {
        // Stable, so members that repeat a key keep their relative order, and a reader that takes
        // the last one still finds the same value.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
      }
      writer.begin_object();
      for (const std::size_t i : order) {
        writer.key(members[i].key);
        write_value(writer, members[i].value, sorted);
      }
      writer.end_object();
      break;
    }
  }
}

}  // namespace

// Bytes that need no change are not copied one by one: `run` marks where the pending stretch
// starts, and it is flushed when something must be replaced.
void append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Text from outside (device and port names) may not be UTF-8, and a browser closes the
      // connection on a message that is not: each ill-formed part becomes U+FFFD.
      const std::ptrdiff_t length = utf8::character_at(text, i);
      if (length < 0) {
        out.append(text, run, i - run);
        out += "\xEF\xBF\xBD";
        run = i + static_cast<std::size_t>(-length);
      }
      // Steps to the last byte of the character or ill-formed part, since the loop adds one more.
      // A well-formed character stays in the pending run.
      i += static_cast<std::size_t>(length < 0 ? -length : length) - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(text, run);
  out.push_back('"');
}

// The widths differ in where exponents start: 1e14 has kk = 15, so it is 1e14 as a float but
// 100000000000000.0 as a double.
void append_f32(std::string& out, float value) { append_float(out, value, 13); }
void append_f64(std::string& out, double value) { append_float(out, value, 16); }

Writer::Writer() { out_.reserve(128); }

// In {"a":1,"b":2} the first key finds the flag true and clears it, each value uses up after_key_,
// and the second key finds false and adds the comma. Outside any container nothing is added.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  // Pushed after separate(), which must still see the flag of the enclosing container.
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::unsigned_integer(std::uint64_t value) {
  separate();
  // Both 64-bit integer types need at most 20 characters, sign included, so the conversion always
  // fits.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}
Writer& Writer::signed_integer(std::int64_t value) {
  separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}
Writer& Writer::f32(float value) {
  separate();
  append_f32(out_, value);
  return *this;
}
Writer& Writer::f64(double value) {
  separate();
  append_f64(out_, value);
  return *this;
}
Writer& Writer::string(std::string_view value) {
  separate();
  append_string(out_, value);
  return *this;
}
// No separate() here: the calls made by write_value do it, and a second one would add a stray
// comma.
Writer& Writer::value(const Value& value, bool sorted_keys) {
  write_value(*this, value, sorted_keys);
  return *this;
}

std::string write(const Value& value, KeyOrder order) {
  Writer writer;
  writer.value(value, order == KeyOrder::sorted);
  return writer.take();
}

}  // namespace harmalux::json
