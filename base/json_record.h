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
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
bool stream_into(Cursor& in, float& out);
bool stream_into(Cursor& in, std::string& out);

// Numbers come by the hundred thousand (a project's notes): these read them without a detour.
namespace detail {
template <class Int>
bool stream_unsigned(Cursor& in, Int& out) {
  Value value;
  if (!in.number(value) || value.kind() != Kind::Unsigned || value.as_unsigned() > std::numeric_limits<Int>::max()) {
    return false;
  }
  out = static_cast<Int>(value.as_unsigned());
  return true;
}
}  // namespace detail
inline bool stream_into(Cursor& in, std::uint8_t& out) { return detail::stream_unsigned(in, out); }
inline bool stream_into(Cursor& in, std::uint16_t& out) { return detail::stream_unsigned(in, out); }
inline bool stream_into(Cursor& in, std::uint32_t& out) { return detail::stream_unsigned(in, out); }
inline bool stream_into(Cursor& in, std::uint64_t& out) { return detail::stream_unsigned(in, out); }
inline bool stream_into(Cursor& in, double& out) {
  Value value;
  if (!in.number(value)) return false;
  out = value.as_double();
  return true;
}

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
  using Record = R;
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

namespace detail {
template <const auto& Fields>
using RecordOf = typename std::remove_cvref_t<decltype(Fields[0])>::Record;

template <const auto& Fields, std::size_t I>
[[gnu::always_inline]] inline bool stream_field(Cursor& in, RecordOf<Fields>& out) {
  if (Fields[I].stream != nullptr) return Fields[I].stream(in, out);
  const auto value = parse_next(in);
  return value && Fields[I].read(*value, out).has_value();
}

// The field at a place known only while reading.
template <const auto& Fields>
bool stream_field_at(Cursor& in, RecordOf<Fields>& out, std::size_t at) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool read = false;
    static_cast<void>(((at == I && (read = stream_field<Fields, I>(in, out), true)) || ...));
    return read;
  }(std::make_index_sequence<Fields.size()>());
}

// The members of an object in the table's order, from field I on, each key matched where it is
// expected. Stops at the first member that is not field I, with its step, key and `expected`
// (the field looked for), for the general loop to go on from; a field that does not read is a
// fault.
template <const auto& Fields, std::size_t I = 0>
[[gnu::always_inline]] inline Cursor::Step stream_in_order(Cursor& in, RecordOf<Fields>& out, std::uint32_t& seen, std::string_view& key,
                             std::size_t& expected, bool& matched) {
  constexpr std::size_t N = Fields.size();
  expected = I % N;
  const auto step = in.next_member(I == 0, key, Fields[I % N].key, matched);
  if constexpr (I < N) {
    if (step == Cursor::Step::next && matched) {
      if (!stream_field<Fields, I>(in, out)) return Cursor::Step::fault;
      seen |= std::uint32_t{1} << I;
      return stream_in_order<Fields, I + 1>(in, out, seen, key, expected, matched);
    }
  }
  return step;
}
}  // namespace detail

// read_record from text: the same keys, forms and rules, for a field table `Fields` with static
// storage, whose keys are plain (see Cursor::next_member).
template <const auto& Fields>
bool stream_record(Cursor& in, detail::RecordOf<Fields>& out) {
  constexpr std::size_t N = Fields.size();
  static_assert(N <= 32, "fields are told apart by the bits of a 32-bit mask");
  Kind kind{};
  if (!in.peek(kind) || (kind != Kind::Object && kind != Kind::Array) || !in.enter()) return false;
  std::uint32_t seen = 0;
  if (kind == Kind::Object) {
    std::string_view key;
    std::size_t expected = 0;
    bool matched = false;
    // Writers mostly keep the table's order; from the first key out of it on, the key after the
    // last one found is expected next.
    for (auto step = detail::stream_in_order<Fields>(in, out, seen, key, expected, matched);;
         step = in.next_member(false, key, Fields[expected].key, matched)) {
      if (step == Cursor::Step::fault) return false;
      if (step == Cursor::Step::end) break;
      const std::size_t i = matched ? expected : detail::find_key(Fields, key, expected);
      if (i == N) {
        if (!in.skip()) return false;
        continue;
      }
      if ((seen >> i & 1) != 0 || !detail::stream_field_at<Fields>(in, out, i)) return false;
      seen |= std::uint32_t{1} << i;
      expected = i + 1 == N ? 0 : i + 1;
    }
  } else {
    for (std::size_t i = 0;; ++i) {
      const auto step = in.next_item(i == 0);
      if (step == Cursor::Step::fault) return false;
      if (step == Cursor::Step::end) break;
      if (i >= N || !detail::stream_field_at<Fields>(in, out, i)) return false;
      seen |= std::uint32_t{1} << i;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if ((seen >> i & 1) == 0 && Fields[i].presence == Presence::required) return false;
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
