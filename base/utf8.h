#pragma once
// UTF-8 validation shared by every reader of outside text.

#include <cstddef>
#include <string>
#include <string_view>

namespace harmalux::utf8 {

// Refuses stray continuation bytes, cut-off sequences, overlong forms, surrogates and values above
// U+10FFFF.
bool is_valid(std::string_view text);

// At byte `at` of the text: the length of the well-formed character that starts there, or, when
// none does, the negated length of the ill-formed part that one U+FFFD replaces (at least 1).
std::ptrdiff_t character_at(std::string_view text, std::size_t at);

// The text with each ill-formed part (the longest start of a sequence that cannot complete, or a
// byte that cannot begin one) replaced by U+FFFD, as standard lossy decoding does.
std::string lossy(std::string_view text);

}  // namespace harmalux::utf8
