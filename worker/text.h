#pragma once
// Small text checks the worker needs on outside input.

#include <string_view>

namespace harmalux_ml::text {

bool valid_utf8(std::string_view text);

// The text without Unicode white space at either end; the text must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace harmalux_ml::text
