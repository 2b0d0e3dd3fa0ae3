/*
 * Checks UTF-8 through the base library and strips Unicode white space by decoding one code point
 * at a time from either end. Trimming narrows the view without copying, so the result lives only
 * as long as the caller's text.
 */
#include "worker/text.h"

#include "base/utf8.h"

#include <cstdint>

namespace harmalux_ml::text {
namespace {

// The code point starting at `at` and its length in bytes; nullopt-free because the text is valid.
struct Decoded {
  char32_t point;
  std::size_t length;
};

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Reads `length` bytes without checking the end of the text, hence the need for valid UTF-8. The
// bytes E3 80 80 give 3, then 0xC0, then 0x3000, with length 3.
Decoded decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = sequence_length(lead);
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = lead & lead_mask[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {point, length};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) { return harmalux::utf8::is_valid(text); }

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto first = decode(text, 0);
    if (!white_space(first.point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the last code
    // point's lead byte, and a multi-byte space is removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!white_space(decode(text, start).point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace harmalux_ml::text
