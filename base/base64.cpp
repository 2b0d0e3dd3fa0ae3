/*
 * Converts between bytes and Base64 text by way of a 24-bit group, which holds three bytes or four
 * 6-bit values. Decoding accepts just the spelling that encoding produces, so two different texts
 * do not decode to the same bytes.
 */
#include "base/base64.h"

#include <array>

namespace harmalux::base64 {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  // Zero is the value of 'A', so -1 marks the bytes outside the alphabet.
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return values;
}

constexpr std::array<int, 256> values = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The first byte is the highest: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, or
    // "TWFu".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and two bits of the next, whose low four bits stay zero: "M"
    // becomes "TQ==".
    const std::uint32_t group = bytes[i] << 16;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected("Invalid Base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, in its last one or two places.
        if (!last || k < 2) return std::unexpected("Invalid Base64 padding");
        ++padding;
        // Zero bits stand in for the missing character, so the bytes keep their places in the
        // group.
        group <<= 6;
        continue;
      }
      // A character after padding, as in "AA=A".
      if (padding > 0) return std::unexpected("Invalid Base64 padding");
      const int value = values[static_cast<unsigned char>(c)];
      if (value < 0) return std::unexpected("Invalid Base64 character");
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // The bits below the bytes kept must be zero: "TQ==" gives 0x4D0000 and passes, while "TR=="
    // gives 0x4D1000 and is refused.
    const std::uint32_t leftover_mask = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
    if ((group & leftover_mask) != 0) return std::unexpected("Invalid Base64 trailing bits");
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace harmalux::base64
