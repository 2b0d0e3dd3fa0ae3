#pragma once
// Serves a web view's own pages from the program through a custom URI scheme registered as secure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace native_engine::platform {

struct SchemeResponse {
  std::string body;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Given the request's path ("/index.html"), the response, or none for "not found".
using SchemeHandler = std::function<std::optional<SchemeResponse>(std::string_view path)>;

// Registers the scheme on the context. Only the one host is answered; any other host is not found.
void register_page_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& host,
                          SchemeHandler handler);

}  // namespace native_engine::platform
