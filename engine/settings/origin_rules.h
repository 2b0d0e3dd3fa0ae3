#pragma once
// Which web origins may control the engine, and which addresses count as local development ones.
// Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace native_engine::settings {

// Whether a page whose Origin header holds `origin` may control the engine. Entries are exact
// origins or "https://*." followed by a domain; the app's own "harmalux://" origins always pass.
bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin);

// localhost, 127.0.0.1 or a name under .local, .localhost or .test; a trailing ":port" is ignored.
bool is_local_host(std::string_view host);

// An http or https address without user information whose host is local.
bool is_local_dev_url(std::string_view url);

// Whether a line of the development-origins file may join the allowed origins: an http or https
// origin, possibly a "*." wildcard, over a local host.
bool is_local_origin_entry(std::string_view entry);

}  // namespace native_engine::settings
