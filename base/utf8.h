#pragma once
// UTF-8 validation shared by every reader of outside text.

#include <string_view>

namespace harmalux::utf8 {

// Refuses stray continuation bytes, cut-off sequences, overlong forms, surrogates and values above
// U+10FFFF.
bool is_valid(std::string_view text);

}  // namespace harmalux::utf8
