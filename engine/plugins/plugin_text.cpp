/*
 * Repairs byte strings: valid input is copied whole; otherwise lossy_utf8 walks it, keeping each
 * sequence valid_sequence accepts and writing one replacement for each byte it rejects.
 */
#include "engine/plugins/plugin_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace native_engine::plugins {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence that starts at `at`, or 0.
std::size_t valid_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and a lead above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (at + length > bytes.size()) return 0;
  return harmalux::utf8::is_valid(bytes.substr(at, length)) ? length : 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (harmalux::utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = valid_sequence(bytes, at);
    if (length == 0) {
      out += REPLACEMENT;
      // Only the lead is skipped, so the bytes E2 82 41 give two replacements and keep the final
      // A.
      ++at;
    } else {
      out.append(bytes, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace native_engine::plugins
