#include "base/utf8.h"

#include <cstddef>

namespace harmalux::utf8 {
namespace {

// The length of the well-formed character at the start of [p, end), or, when there is none, the
// negated length of its longest start that could still begin one (at least 1): the part that
// lossy decoding replaces with one U+FFFD.
std::ptrdiff_t next_character(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::ptrdiff_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrowed where shorter forms, surrogates
  unsigned char high = 0xBF; // or values above U+10FFFF would result
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (std::ptrdiff_t i = 1; i < length; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::ptrdiff_t character_at(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return next_character(p + at, p + text.size());
}

bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::ptrdiff_t length = next_character(p, end);
    if (length < 0) return false;
    p += length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  while (p < end) {
    const std::ptrdiff_t length = next_character(p, end);
    if (length > 0) {
      result.append(text.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(length)));
      p += length;
    } else {
      result += "\xEF\xBF\xBD";
      p -= length;
    }
  }
  return result;
}

}  // namespace harmalux::utf8
