#pragma once
// A JSON document held in memory. Every value remembers where it stood in its text, so that a
// reader built on top can say where a problem lies. Integers stay apart from fractions and
// exponents; members keep their order and repeats (the record reader decides what a repeat means).
//
// A value read from text is a small view: its string and children live in the Document that read
// it, and copies of it are valid as long as that document is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/block_arena.h"

namespace harmalux::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;
  static Value null() { return {}; }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value signed_integer(std::int64_t i);  // a non-negative one is stored as unsigned
  static Value number(double f);
  static Value number_f32(float f);  // written in the shortest form of a 32-bit float

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float; }

  bool as_bool() const { return data_.b; }
  std::uint64_t as_unsigned() const { return data_.u; }
  std::int64_t as_signed() const { return data_.i; }
  double as_float() const { return data_.f; }
  bool is_f32() const { return single_; }
  double as_double() const;  // any number as a 64-bit float
  std::string_view as_string() const;
  std::span<const Value> items() const;
  std::span<const Member> members() const;

  // The last member with this key, or none.
  const Value* find(std::string_view key) const;

  // Byte offsets in the text it was read from: first character, and one past the last.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }

 private:
  friend class Cursor;
  friend class Parser;

  Kind kind_ = Kind::Null;
  bool single_ = false;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t count_ = 0;  // bytes of a string, children of a container
  union Data {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* chars;
    const Value* items;
    const Member* members;
  } data_{.u = 0};
};

struct Member {
  std::string_view key;
  Value value;
  std::uint32_t key_end = 0;  // one past the key's closing quote
};

// What parse gives: the outermost value, and the text and storage all its values refer to.
// Moving it keeps them valid; it is not copied.
class Document : public Value {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

 private:
  friend class Parser;
  Document() = default;

  BlockArena storage_;  // the text, its spelled-out strings and every value's children
};

inline Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.data_.b = b;
  return v;
}
inline Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.data_.u = u;
  return v;
}
inline Value Value::signed_integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Signed;
  v.data_.i = i;
  return v;
}
inline Value Value::number(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.data_.f = f;
  return v;
}
inline Value Value::number_f32(float f) {
  Value v = number(f);
  v.single_ = true;
  return v;
}
inline double Value::as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(data_.u);
    case Kind::Signed: return static_cast<double>(data_.i);
    case Kind::Float: return data_.f;
    default: return 0;
  }
}
inline std::string_view Value::as_string() const {
  if (kind_ != Kind::String || count_ == 0) return {};
  return {data_.chars, count_};
}
inline std::span<const Value> Value::items() const {
  if (kind_ != Kind::Array || count_ == 0) return {};
  return {data_.items, count_};
}
inline std::span<const Member> Value::members() const {
  if (kind_ != Kind::Object || count_ == 0) return {};
  return {data_.members, count_};
}
inline const Value* Value::find(std::string_view key) const {
  const auto all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace harmalux::json
