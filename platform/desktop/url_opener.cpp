/*
 * Tests an address's scheme by prefix and passes accepted ones to GIO, returning a refusal and a
 * failed launch alike as error text.
 */
#include "platform/desktop/url_opener.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace native_engine::platform {

bool is_web_address(std::string_view url) {
  const auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (g_ascii_tolower(url[i]) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!is_web_address(url)) return std::unexpected(fmt::format("not a web address: {}", url));
  // A string_view need not end in a null, which the C call requires.
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace native_engine::platform
