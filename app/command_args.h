#pragma once
// Reading a status command's named arguments: a missing one, or one of the wrong JSON type,
// refuses the call before the command runs.

#include <expected>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace harmalux_app {

std::expected<bool, std::string> bool_arg(const harmalux::json::Value& args, std::string_view key);
std::expected<std::string, std::string> text_arg(const harmalux::json::Value& args, std::string_view key);
// Any JSON number, as a 32-bit float.
std::expected<float, std::string> float_arg(const harmalux::json::Value& args, std::string_view key);

}  // namespace harmalux_app
