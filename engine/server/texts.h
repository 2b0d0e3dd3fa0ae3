#pragma once
// The server's own texts: header values it accepts, the refused origin's body, and what of a page's
// unreadable frame goes to the log.

#include <string>
#include <string_view>

namespace native_engine::server {

// The header's value when it holds only tabs and visible ASCII, else the empty text.
std::string_view visible_ascii(std::string_view value);

// "Origin {} may not control the engine" with the origin quoted: a backslash before each double
// quote and backslash, and a tab as "\t".
std::string refusal_body(std::string_view origin);

// The first 160 characters of a frame's text, with every address cut at its "?", so that signed
// addresses never reach the log.
std::string log_excerpt(std::string_view text);

}  // namespace native_engine::server
