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

// What the log may carry of a page's text: every address cut at its query (however its slashes and
// question mark are written), and control characters and line breaks written out.
std::string clean_for_log(std::string_view text);

// The log line of an unreadable frame: the answer, then the frame's first 160 characters, the
// whole line cleaned.
std::string refusal_log_line(std::string_view answer, std::string_view frame);

}  // namespace native_engine::server
