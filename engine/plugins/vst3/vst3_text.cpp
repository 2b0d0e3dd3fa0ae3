/*
 * Converts between the zero-padded text fields of VST3 records and UTF-8 strings. Reading stops at
 * the first zero or at the field's capacity, so a completely filled field without a terminator is
 * not overrun. UTF-16 is decoded unit by unit through append_utf8, while utf16 goes the other way
 * after lossy_utf8 has replaced invalid input.
 */
#include "engine/plugins/vst3/vst3_text.h"

#include <algorithm>

#include "engine/plugins/plugin_text.h"

namespace native_engine::plugins::vst3 {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 shows the split: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

std::string text8(const char* bytes, std::size_t capacity) {
  const char* end = std::find(bytes, bytes + capacity, '\0');
  return lossy_utf8(std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
}

std::string text16(const abi::TChar* units, std::size_t capacity) {
  const abi::TChar* end = std::find(units, units + capacity, u'\0');
  std::string out;
  for (const abi::TChar* at = units; at < end; ++at) {
    if (is_high(*at) && at + 1 < end && is_low(at[1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
      // extra step below skips the low half already used.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(*at) - 0xD800) << 10) + (at[1] - 0xDC00));
      ++at;
    } else if (is_high(*at) || is_low(*at)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, *at);
    }
  }
  return out;
}

std::u16string utf16(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::u16string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // The lead byte alone can decide the length, and valid[i + k] stays in range, because the text
    // was made valid first.
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace native_engine::plugins::vst3
