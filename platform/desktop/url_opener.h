#pragma once
// Opens web addresses in the user's default browser.

#include <expected>
#include <string>
#include <string_view>

namespace native_engine::platform {

// Only http:// and https:// addresses are handed on, straight to the desktop's handler (never
// through a shell); any other scheme is refused.
std::expected<void, std::string> open_url(std::string_view url);

// Whether the address is one that open_url would hand on.
bool is_web_address(std::string_view url);

}  // namespace native_engine::platform
