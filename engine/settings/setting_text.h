#pragma once
// Small text rules shared by the settings readers: environment values and preference files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace native_engine::settings {

bool is_valid_utf8(std::string_view text);

// Cuts ASCII white space from both ends.
std::string_view trim_whitespace(std::string_view text);

// A whole decimal number: an optional leading "+", then one or more digits 0-9 and nothing else.
// None when the text is anything else or the number exceeds `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The whole file when it can be read and holds UTF-8 text; none otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

}  // namespace native_engine::settings
