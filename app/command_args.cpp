/*
 * Three typed readers share one template, which looks up the key, checks the value's JSON kind and
 * only then converts it, so a conversion never meets a value of the wrong kind. The first step
 * that fails ends the read, and its text names the argument.
 */
#include "app/command_args.h"

#include <fmt/format.h>

namespace harmalux_app {
namespace {

using harmalux::json::Kind;
using harmalux::json::Value;

template <class Fits, class Read>
auto read_arg(const Value& args, std::string_view key, std::string_view type, Fits fits, Read read)
    -> std::expected<decltype(read(args)), std::string> {
  const Value* value = args.find(key);
  if (value == nullptr) return std::unexpected(fmt::format("The argument {} is missing", key));
  if (!fits(*value)) return std::unexpected(fmt::format("The argument {} must be {}", key, type));
  return read(*value);
}

}  // namespace

std::expected<bool, std::string> bool_arg(const Value& args, std::string_view key) {
  return read_arg(
      args, key, "true or false", [](const Value& v) { return v.kind() == Kind::Bool; },
      [](const Value& v) { return v.as_bool(); });
}

std::expected<std::string, std::string> text_arg(const Value& args, std::string_view key) {
  return read_arg(
      args, key, "a text", [](const Value& v) { return v.kind() == Kind::String; },
      [](const Value& v) { return std::string(v.as_string()); });
}

std::expected<float, std::string> float_arg(const Value& args, std::string_view key) {
  // The value is read as a double and then rounded to the nearest 32-bit float, so 16777217
  // arrives as 16777216.
  return read_arg(
      args, key, "a number", [](const Value& v) { return v.is_number(); },
      [](const Value& v) { return static_cast<float>(v.as_double()); });
}

}  // namespace harmalux_app
