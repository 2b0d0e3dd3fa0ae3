/*
 * Answers requests for a custom URI scheme from a handler inside the program. register_page_scheme
 * stores the host and handler in a Scheme that lives as long as the registration, and WebKit then
 * calls answer for a request. There the address is parsed, the host checked and the path given to
 * the handler; its result becomes a stream with headers, and anything else ends as "not found".
 */
#include "platform/desktop/page_scheme.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace native_engine::platform {
namespace {

struct Scheme {
  std::string host;
  SchemeHandler handler;
};

// Finishes the request with an error instead of a response. The request does not take over the
// error, so it is freed here.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& scheme = *static_cast<const Scheme*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool own_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                        scheme.host == g_uri_get_host(parsed) && g_uri_get_port(parsed) == -1;
  // Copied before the parsed address is released, since the path belongs to it. An address that
  // does not parse leaves own_host false, so the handler is not asked.
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  std::optional<SchemeResponse> found;
  if (own_host) found = scheme.handler(path.empty() ? "/" : path);
  if (!found) {
    fail(request, "not found");
    return;
  }
  // The body moves to the heap so that the bytes can point into it without a copy. It is deleted
  // when the last reference to the bytes goes, which the stream holds after the unref below.
  auto* body = new std::string(std::move(found->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, found->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The headers given replace the response's own, so the type goes in among them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", found->mime.c_str());
  for (const auto& [name, value] : found->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& host,
                          SchemeHandler handler) {
  auto* state = new Scheme{host, std::move(handler)};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, state,
                                         [](gpointer p) { delete static_cast<Scheme*>(p); });
  // Marking the scheme secure keeps WebKit from treating its content as insecure when a secure
  // page includes it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace native_engine::platform
