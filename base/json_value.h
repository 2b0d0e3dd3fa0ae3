#pragma once
// A JSON document held in memory. Every value remembers where it stood in its text, so that a
// reader built on top can say where a problem lies. Integers stay apart from fractions and
// exponents; members keep their order and repeats (the record reader decides what a repeat means).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  static Value string(std::string text);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float; }

  bool as_bool() const { return scalar_.b; }
  std::uint64_t as_unsigned() const { return scalar_.u; }
  std::int64_t as_signed() const { return scalar_.i; }
  double as_float() const { return scalar_.f; }
  bool is_f32() const { return single_; }
  double as_double() const;  // any number as a 64-bit float
  const std::string& as_string() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Value>& items() { return items_; }
  std::vector<Member>& members() { return members_; }

  // The last member with this key, or none.
  const Value* find(std::string_view key) const;

  // Byte offsets in the text it was read from: first character, and one past the last.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  void set_span(std::size_t begin, std::size_t end) {
    begin_ = static_cast<std::uint32_t>(begin);
    end_ = static_cast<std::uint32_t>(end);
  }

 private:
  friend class Parser;

  Kind kind_ = Kind::Null;
  bool single_ = false;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } scalar_{.u = 0};
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  std::uint32_t key_end = 0;  // one past the key's closing quote
};

inline Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.scalar_.b = b;
  return v;
}
inline Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.scalar_.u = u;
  return v;
}
inline Value Value::signed_integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Signed;
  v.scalar_.i = i;
  return v;
}
inline Value Value::number(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.scalar_.f = f;
  return v;
}
inline Value Value::number_f32(float f) {
  Value v = number(f);
  v.single_ = true;
  return v;
}
inline Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}
inline Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
inline Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}
inline double Value::as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(scalar_.u);
    case Kind::Signed: return static_cast<double>(scalar_.i);
    case Kind::Float: return scalar_.f;
    default: return 0;
  }
}
inline const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace harmalux::json
