#pragma once
// Typed reading of documents: records with required and defaulted keys, in object or array form,
// tagged variants, and the fixed texts that name the first problem. Unknown keys are skipped.
//
// A record type R opts in with an overload `Outcome read_into(const Value&, R&)` in its own
// namespace, usually a one-line call of read_record with its field table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_value.h"

namespace harmalux::json {

using Outcome = std::expected<void, Problem>;

// How a found value is named in texts: "integer `5`", "string \"a\"", "null", "map"...
std::string describe_value(const Value& value);

// Each at the place a streaming reader would have stopped: a wrong type at the value's first
// character, a wrong value after its last, a repeated key after the key, and what is missing from
// a record at its closing bracket.
Problem invalid_type(const Value& found, std::string_view expected);
Problem invalid_value(const Value& found, std::string_view expected);
Problem missing_field(std::string_view key, const Value& record);
Problem duplicate_field(std::string_view key, const Member& member);
Problem invalid_length(std::size_t length, std::string_view expected, const Value& record);
Problem unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Value& found);

// Scalars. Integers take only JSON integers (no fraction or exponent) within their width; floats
// take any number, a 32-bit one rounded to the nearest value (beyond its range: an infinity).
Outcome read_into(const Value& value, bool& out);
Outcome read_into(const Value& value, std::uint8_t& out);
Outcome read_into(const Value& value, std::uint16_t& out);
Outcome read_into(const Value& value, std::uint32_t& out);
Outcome read_into(const Value& value, std::uint64_t& out);
Outcome read_into(const Value& value, float& out);
Outcome read_into(const Value& value, double& out);
Outcome read_into(const Value& value, std::string& out);

// null gives none.
template <class T>
Outcome read_into(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto read = read_into(value, inner); !read) return read;
  out = std::move(inner);
  return {};
}

template <class T>
Outcome read_into(const Value& value, std::vector<T>& out) {
  if (value.kind() != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.items().size());
  for (const Value& item : value.items()) {
    T element{};
    if (auto read = read_into(item, element); !read) return read;
    out.push_back(std::move(element));
  }
  return {};
}

// An object's members by key; a repeated key keeps its last value.
template <class T>
Outcome read_into(const Value& value, std::map<std::string, T>& out) {
  if (value.kind() != Kind::Object) return std::unexpected(invalid_type(value, "a map"));
  out.clear();
  for (const Member& member : value.members()) {
    T element{};
    if (auto read = read_into(member.value, element); !read) return read;
    out.insert_or_assign(std::string(member.key), std::move(element));
  }
  return {};
}

template <class T>
std::expected<T, Problem> read_as(const Value& value) {
  T out{};
  if (auto read = read_into(value, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

// Reading straight from text, one pass without a document: each says only whether the next value
// read. What reads this way reads the same from a document; a text that does not is read again as
// a document, whose reader alone describes problems (read_text_as). A type without a reader of
// its own here is read from a document of its value alone.
bool stream_into(Cursor& in, bool& out);
bool stream_into(Cursor& in, std::uint8_t& out);
bool stream_into(Cursor& in, std::uint16_t& out);
bool stream_into(Cursor& in, std::uint32_t& out);
bool stream_into(Cursor& in, std::uint64_t& out);
bool stream_into(Cursor& in, float& out);
bool stream_into(Cursor& in, double& out);
bool stream_into(Cursor& in, std::string& out);

template <class T>
bool stream_into(Cursor& in, T& out) {
  const auto value = parse_next(in);
  return value && read_into(*value, out).has_value();
}

template <class T>
bool stream_into(Cursor& in, std::optional<T>& out) {
  Kind kind{};
  if (!in.peek(kind)) return false;
  if (kind == Kind::Null) {
    Value null;
    out.reset();
    return in.scalar(null);
  }
  T inner{};
  if (!stream_into(in, inner)) return false;
  out = std::move(inner);
  return true;
}

template <class T>
bool stream_into(Cursor& in, std::vector<T>& out) {
  Kind kind{};
  if (!in.peek(kind) || kind != Kind::Array || !in.enter()) return false;
  out.clear();
  for (bool first = true;; first = false) {
    const auto step = in.next_item(first);
    if (step == Cursor::Step::end) return true;
    if (step == Cursor::Step::fault || !stream_into(in, out.emplace_back())) return false;
  }
}

// A text read as T: straight from the text when it reads, else as a document, which describes the
// first problem.
template <class T>
std::expected<T, Problem> read_text_as(std::string_view text) {
  {
    Cursor in(text);
    T out{};
    if (stream_into(in, out) && in.at_end()) return out;
  }
  auto document = parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_as<T>(*document);
}

enum class Presence : std::uint8_t { required, defaulted };

// One key of a record; a defaulted key keeps the record's initial value when it is absent. A field
// without `stream` is read from a document of its value alone when the record is read from text.
template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Outcome (*read)(const Value& value, R& record);
  bool (*stream)(Cursor& in, R& record) = nullptr;
};

namespace detail {
template <auto Member>
struct MemberOf;
template <class R, class M, M R::*P>
struct MemberOf<P> {
  using Record = R;
};
}  // namespace detail

// A field read with read_into into one data member.
template <auto Member>
constexpr auto field(std::string_view key, Presence presence = Presence::required) {
  using R = typename detail::MemberOf<Member>::Record;
  return Field<R>{key, presence, [](const Value& value, R& record) { return read_into(value, record.*Member); },
                  [](Cursor& in, R& record) { return stream_into(in, record.*Member); }};
}

namespace detail {
std::string sized_name(std::string_view name, std::size_t fields);  // "struct X with 3 elements"
Problem too_long(std::size_t length, std::size_t fields, const Value& record);
}  // namespace detail

// A record from an object (keys in any order, unknown keys skipped, a known key twice refused,
// then the first missing required key in table order) or from an array holding the values in
// table order, trailing defaulted ones optional. `skip` leading array elements belong to a tag.
template <class R, std::size_t N>
Outcome read_record(const Value& value, R& out, std::string_view name, const std::array<Field<R>, N>& fields,
                    std::size_t skip = 0) {
  if (value.kind() == Kind::Object) {
    std::array<bool, N> seen{};
    for (const Member& member : value.members()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member.key) continue;
        if (seen[i]) return std::unexpected(duplicate_field(member.key, member));
        seen[i] = true;
        if (auto read = fields[i].read(member.value, out); !read) return read;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].presence == Presence::required) {
        return std::unexpected(missing_field(fields[i].key, value));
      }
    }
    return {};
  }
  if (value.kind() == Kind::Array) {
    const auto& items = value.items();
    const std::size_t length = items.size() - std::min(skip, items.size());
    for (std::size_t i = 0; i < N; ++i) {
      if (i < length) {
        if (auto read = fields[i].read(items[skip + i], out); !read) return read;
      } else if (fields[i].presence == Presence::required) {
        return std::unexpected(invalid_length(i, detail::sized_name(name, N), value));
      }
    }
    if (length > N) return std::unexpected(detail::too_long(length, N, value));
    return {};
  }
  return std::unexpected(invalid_type(value, name));
}

namespace detail {
// The field with this key, looking from `from` on and then from the start; N when none has it.
template <class R, std::size_t N>
std::size_t find_key(const std::array<Field<R>, N>& fields, std::string_view key, std::size_t from) {
  for (std::size_t looked = 0, i = from; looked < N; ++looked, i = i + 1 == N ? 0 : i + 1) {
    if (fields[i].key == key) return i;
  }
  return N;
}
}  // namespace detail

// read_record from text: the same keys, forms and rules.
template <class R, std::size_t N>
bool stream_record(Cursor& in, R& out, const std::array<Field<R>, N>& fields) {
  const auto field = [&](std::size_t i) {
    if (fields[i].stream) return fields[i].stream(in, out);
    const auto value = parse_next(in);
    return value && fields[i].read(*value, out).has_value();
  };
  Kind kind{};
  if (!in.peek(kind) || (kind != Kind::Object && kind != Kind::Array) || !in.enter()) return false;
  std::size_t read = 0;  // the array form's elements; in the object form, the key looked for first
  std::array<bool, N> seen{};
  for (bool first = true;; first = false) {
    std::string_view key;
    const auto step = kind == Kind::Object ? in.next_member(first, key) : in.next_item(first);
    if (step == Cursor::Step::fault) return false;
    if (step == Cursor::Step::end) break;
    std::size_t i = read++;
    if (kind == Kind::Object) {
      // Writers mostly keep the table's order: the key after the last one found comes first.
      i = detail::find_key(fields, key, i % N);
      if (i == N) {
        if (!in.skip()) return false;
        continue;
      }
      read = i + 1;
    }
    if (i >= N || seen[i] || !field(i)) return false;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) return false;
  }
  return true;
}

// The variants of a tagged record: the tag key may stand anywhere in the object (or first in the
// array form); its value names a variant, or gives its index when `accept_index` is set.
struct Variants {
  std::string_view tag;
  std::string_view enum_name;  // "internally tagged enum X"
  std::span<const std::string_view> names;
  bool accept_index = false;
};

// The variant's position in `names`.
std::expected<std::size_t, Problem> read_variant_name(const Value& value, const Variants& variants);
std::expected<std::size_t, Problem> read_tag(const Value& value, const Variants& variants);

}  // namespace harmalux::json
