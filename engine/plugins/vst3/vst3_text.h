#pragma once
// The fixed-size text fields of VST3 records, read as text and written from it.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/plugins/vst3/vst3_abi.h"

namespace native_engine::plugins::vst3 {

// Bytes up to the first zero (or all `capacity`), invalid UTF-8 as U+FFFD.
std::string text8(const char* bytes, std::size_t capacity);
// A String128 (or a UTF-16 field of `capacity` units): units up to the first zero (or all of them),
// unpaired surrogates as U+FFFD.
std::string text16(const abi::TChar* units, std::size_t capacity = 128);
// UTF-8 text as UTF-16 units (invalid sequences as U+FFFD).
std::u16string utf16(std::string_view text);

}  // namespace native_engine::plugins::vst3
