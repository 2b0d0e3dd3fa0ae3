#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harmalux::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Refuses characters outside the alphabet, a length not a multiple of four, misplaced padding and
// non-zero bits left over in the last group.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace harmalux::base64
