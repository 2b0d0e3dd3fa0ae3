#pragma once
// The maker's site, a setting: what the app opens and what plugins are told the host's address is.

#include <string>

namespace harmalux {

// HARMALUX_SITE_URL without trailing slashes, else "https://harmalux.app".
std::string site_base();

}  // namespace harmalux
