#pragma once
// The maker's site as the app opens it, and the one way the app opens a web address.

#include <functional>
#include <string>
#include <string_view>

namespace harmalux_app {

// HARMALUX_SITE_URL without trailing slashes, else "https://harmalux.app".
std::string site_base();
// The site's host name, as the menu's "Open {host}" item shows it.
std::string site_host();
// The site's dashboard: the base with the path "/dashboard".
std::string dashboard_address();

// Whether the app may hand this address to the browser: an https address, or an http one on a
// local development host. Links come from the site's answers and from pages' tickets, so a
// "file:", custom-scheme or look-alike local address never reaches the desktop's handlers.
bool may_open(std::string_view address);

// Hands the address to the user's default browser when may_open allows it; failures are dropped.
// Returns whether it was handed on.
bool open_link(std::string_view address);

// Tests watch what would be opened instead of starting a browser: the hook receives every address
// that passed may_open.
using LinkOpener = std::function<void(std::string_view)>;
void set_link_opener(LinkOpener opener);

}  // namespace harmalux_app
