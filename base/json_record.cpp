/*
 * Turns parsed JSON values into C++ scalars and variant indexes, or into a Problem that pairs a
 * message with the offset to report. The read_into overloads check the value's kind first and
 * write the output only on success, so a refused value leaves the caller's variable as it was. The
 * stream_into functions take one scalar from a Cursor and pass it through those same overloads.
 * The variant readers map a name, or where allowed a number, to its position in the list of names.
 * Messages are built by a few shared helpers, which also settle where each kind of problem points.
 */
#include "base/json_record.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_writer.h"

namespace harmalux::json {
namespace {

// Where a reader that peeked at the value's first character stops.
std::size_t at_start(const Value& value) { return value.begin() + 1; }

// The range is checked before the cast, which would otherwise wrap silently: 300 read as u8
// exceeds 255 and gives "invalid value: integer `300`, expected u8". A Signed value is refused as
// a bad value because it is still an integer, while a float or any other kind is a bad type.
template <class Int>
Outcome read_unsigned(const Value& value, Int& out, std::string_view expected) {
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.as_unsigned() > std::numeric_limits<Int>::max()) {
        return std::unexpected(invalid_value(value, expected));
      }
      out = static_cast<Int>(value.as_unsigned());
      return {};
    case Kind::Signed: return std::unexpected(invalid_value(value, expected));
    default: return std::unexpected(invalid_type(value, expected));
  }
}

// Two names are joined by "or"; three give "one of `a`, `b`, `c`". An empty list would leave "one
// of " with nothing after it, so callers deal with that case first.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string text = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
      }
      return text;
    }
  }
}

}  // namespace

std::string describe_value(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Kind::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
    case Kind::Signed: return fmt::format("integer `{}`", value.as_signed());
    case Kind::Float: {
      std::string number;
      append_f64(number, value.as_float());
      return fmt::format("floating point `{}`", number);
    }
    case Kind::String: {
      std::string text = "string ";
      append_string(text, value.as_string());
      return text;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Points just past the value's first character, since the kind is known from there; invalid_value
// points to the end because the whole value had to be read to judge it.
Problem invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_value(found), expected), at_start(found)};
}
Problem invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_value(found), expected), found.end()};
}
// Reported at the record's end, as a key is known to be absent only once every member has been
// seen.
Problem missing_field(std::string_view key, const Value& record) {
  return {fmt::format("missing field `{}`", key), record.end()};
}
Problem duplicate_field(std::string_view key, const Member& member) {
  return {fmt::format("duplicate field `{}`", key), member.key_end};
}
Problem invalid_length(std::size_t length, std::string_view expected, const Value& record) {
  return {fmt::format("invalid length {}, expected {}", length, expected), record.end()};
}
Problem unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Value& found) {
  if (variants.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name), found.end()};
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(variants)), found.end()};
}

Outcome read_into(const Value& value, bool& out) {
  if (value.kind() != Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.as_bool();
  return {};
}
Outcome read_into(const Value& value, std::uint8_t& out) { return read_unsigned(value, out, "u8"); }
Outcome read_into(const Value& value, std::uint16_t& out) { return read_unsigned(value, out, "u16"); }
Outcome read_into(const Value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }
Outcome read_into(const Value& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }

Outcome read_into(const Value& value, float& out) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
  // Rounded to the nearest float; from the halfway point past the largest float on, an infinity
  // (spelled out because an out-of-range conversion is undefined in C++).
  constexpr double OVERFLOW_FROM = 0x1.ffffffp127;
  const double wide = value.as_double();
  // The comparison includes equality because the halfway point is a tie, and rounding to even
  // takes it up to infinity.
  if (std::fabs(wide) >= OVERFLOW_FROM) {
    out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::signbit(wide) ? -1 : 1));
  } else {
    out = static_cast<float>(wide);
  }
  return {};
}
Outcome read_into(const Value& value, double& out) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  out = value.as_double();
  return {};
}
Outcome read_into(const Value& value, std::string& out) {
  if (value.kind() != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  // The string owns its bytes, so it stays valid when the cursor's buffer for spelled-out strings
  // is reused.
  out = value.as_string();
  return {};
}

namespace {
// False has two causes: the cursor met a fault and holds the problem, or the value had the wrong
// kind. In the second case the Problem from read_into is dropped and the cursor has already passed
// the value.
template <class T>
bool stream_scalar(Cursor& in, T& out) {
  Value value;
  return in.scalar(value) && read_into(value, out).has_value();
}
}  // namespace

bool stream_into(Cursor& in, bool& out) { return stream_scalar(in, out); }
bool stream_into(Cursor& in, float& out) { return stream_scalar(in, out); }
bool stream_into(Cursor& in, std::string& out) { return stream_scalar(in, out); }

namespace detail {
std::string sized_name(std::string_view name, std::size_t fields) {
  return fmt::format("{} with {} {}", name, fields, fields == 1 ? "element" : "elements");
}
Problem too_long(std::size_t length, std::size_t fields, const Value& record) {
  return invalid_length(length, fmt::format("{} {} in sequence", fields, fields == 1 ? "element" : "elements"),
                        record);
}
}  // namespace detail

std::expected<std::size_t, Problem> read_variant_name(const Value& value, const Variants& variants) {
  if (value.kind() == Kind::String) {
    for (std::size_t i = 0; i < variants.names.size(); ++i) {
      if (variants.names[i] == value.as_string()) return i;
    }
    return std::unexpected(unknown_variant(value.as_string(), variants.names, value));
  }
  // With three names, 2 is accepted and 3 is refused as outside "0 <= i < 3". Without accept_index
  // a number falls through to the type error below.
  if (variants.accept_index && value.kind() == Kind::Unsigned) {
    if (value.as_unsigned() < variants.names.size()) return static_cast<std::size_t>(value.as_unsigned());
    return std::unexpected(
        invalid_value(value, fmt::format("variant index 0 <= i < {}", variants.names.size())));
  }
  return std::unexpected(invalid_type(value, "variant identifier"));
}

std::expected<std::size_t, Problem> read_tag(const Value& value, const Variants& variants) {
  if (value.kind() == Kind::Object) {
    std::optional<std::size_t> found;
    // The loop goes on after a match so that a repeated tag later in the object is still found.
    for (const Member& member : value.members()) {
      if (member.key != variants.tag) continue;
      // Tested before the second value is read, so a repeated tag is reported as a duplicate even
      // when that value is itself bad.
      if (found) return std::unexpected(duplicate_field(variants.tag, member));
      auto index = read_variant_name(member.value, variants);
      if (!index) return index;
      found = *index;
    }
    if (!found) return std::unexpected(missing_field(variants.tag, value));
    return *found;
  }
  if (value.kind() == Kind::Array) {
    // In the array form the first item is the tag; later items are not looked at here.
    if (value.items().empty()) return std::unexpected(missing_field(variants.tag, value));
    return read_variant_name(value.items().front(), variants);
  }
  return std::unexpected(invalid_type(value, variants.enum_name));
}

}  // namespace harmalux::json
