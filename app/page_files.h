#pragma once
// The status page's files, built into the program, served to the window "main" under its content
// security policy.

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/page_scheme.h"

namespace harmalux_app {

// Registers the program's built-in files (the page, the window icon); safe to call again.
void register_resources();

// The policy every page starts from; the build adds its script hashes, each load a style nonce.
inline constexpr std::string_view base_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https:";

// The placeholder in the page's style element that each load replaces with its nonce.
inline constexpr std::string_view nonce_placeholder = "__HARMALUX_STYLE_NONCE__";

// The policy for one served file: "/status.js"'s hash in every page's script sources, the inline
// script's hash for "/index.html", and the load's nonce in the style sources.
std::string page_policy(std::string_view path, std::string_view nonce);

// A fresh nonce: 16 random bytes in Base64.
std::string make_nonce();

// "/index.html" or "/status.js" with its type and policy header; none for any other path.
std::optional<native_engine::platform::SchemeResponse> serve_page_file(std::string_view path);

}  // namespace harmalux_app
