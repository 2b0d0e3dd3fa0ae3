#pragma once
// Compact JSON text: no spaces or line breaks, every member written in the order the caller
// chooses, absent values and non-finite floats as null, floats in the shortest form that reads
// back as the same value of their width, strings escaped only where JSON requires it and every
// ill-formed UTF-8 part of them written as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace harmalux::json {

void append_string(std::string& out, std::string_view text);  // quoted and escaped
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

class Writer {
 public:
  Writer();

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& signed_integer(std::int64_t value);
  Writer& f32(float value);
  Writer& f64(double value);
  Writer& string(std::string_view value);
  Writer& value(const Value& value, bool sorted_keys = false);

  template <class T, class Write>
  Writer& optional(const std::optional<T>& value, Write write) {
    if (!value) return null();
    write(*this, *value);
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

enum class KeyOrder : std::uint8_t { as_given, sorted };

// A whole value; `sorted` writes every object's keys in byte order (job lines, site reports,
// worker lines).
std::string write(const Value& value, KeyOrder order = KeyOrder::as_given);

}  // namespace harmalux::json
