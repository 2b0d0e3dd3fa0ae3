#include "engine/settings/origin_rules.h"

#include <algorithm>

namespace native_engine::settings {
namespace {

constexpr std::string_view app_scheme = "harmalux://";
constexpr std::string_view wildcard_prefix = "https://*.";
constexpr std::string_view secure_scheme = "https://";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label_char(char c) { return is_ascii_alnum(c) || c == '-'; }

// Characters that end a host for an address parser or hide another host before them
// ("evil.example\.test", "user@", "evil.example/.test", "evil.example:80.test"), and
// white space and control characters, which parsers strip or refuse. A host name with any of
// them could name a foreign host while its text ends in a local or listed domain.
bool is_plain_host(std::string_view host) {
  constexpr std::string_view ends_host = "\\@/#?:";
  return std::ranges::none_of(host, [&](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and count as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || ends_host.find(c) != std::string_view::npos;
  });
}

bool is_app_origin(std::string_view origin) {
  // At least one character must follow the scheme, because all_of would pass an empty rest.
  if (origin.size() <= app_scheme.size() || !origin.starts_with(app_scheme)) return false;
  return std::ranges::all_of(origin.substr(app_scheme.size()), is_label_char);
}

bool wildcard_matches(std::string_view entry, std::string_view origin) {
  const std::string_view domain = entry.substr(wildcard_prefix.size());
  if (!origin.starts_with(secure_scheme)) return false;
  const std::string_view host = origin.substr(secure_scheme.size());
  if (host == domain) return true;
  // The 2 stands for a dot and at least one character before it. For "example.com" (11
  // characters), ".example.com" has 12 and is refused, while "a.example.com" has 13 and goes on.
  if (host.size() < domain.size() + 2 || !host.ends_with(domain)) return false;
  const std::string_view before = host.substr(0, host.size() - domain.size());
  // Without the dot, "badexample.com" would match the entry for "example.com".
  return before.ends_with('.') && is_plain_host(before);
}

bool entry_matches(std::string_view entry, std::string_view origin) {
  if (entry.size() < wildcard_prefix.size() || !entry.starts_with(wildcard_prefix)) {
    return entry == origin;
  }
  return wildcard_matches(entry, origin);
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin) {
  if (is_app_origin(origin)) return true;
  return std::ranges::any_of(origins,
                             [&](const std::string& entry) { return entry_matches(entry, origin); });
}

bool is_local_host(std::string_view host) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // Only an all-digit tail is cut as a port. Otherwise the colon stays in the host and
    // is_plain_host refuses it.
    if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      host = host.substr(0, colon);
    }
  }
  if (!is_plain_host(host)) return false;
  if (host == "localhost" || host == "127.0.0.1") return true;
  return (host.ends_with(".local") && host.size() > 6) ||
         (host.ends_with(".localhost") && host.size() > 10) ||
         (host.ends_with(".test") && host.size() > 5);
}

bool is_local_dev_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, separator);
  const std::string_view rest = url.substr(separator + 3);
  // A backslash does not end the authority here, so it stays in and is_plain_host refuses it.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!is_web_scheme(scheme)) return false;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return is_local_host(authority);
}

bool is_local_origin_entry(std::string_view entry) {
  const auto separator = entry.find("://");
  if (separator == std::string_view::npos) return false;
  if (!is_web_scheme(entry.substr(0, separator))) return false;
  // Wildcards are cut before the host is judged: "*.app.test" passes as "app.test", but "*.test"
  // leaves "test" and is refused, so no entry can cover the whole suffix.
  std::string_view host = entry.substr(separator + 3);
  while (host.starts_with("*.")) host.remove_prefix(2);
  if (host.find_first_of("/?#@") != std::string_view::npos) return false;
  return is_local_host(host);
}

}  // namespace native_engine::settings
