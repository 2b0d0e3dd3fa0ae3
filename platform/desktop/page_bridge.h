#pragma once
// The command bridge between a web view's page and native handlers. The page gets one global
// object, `__HARMALUX__`, whose `invoke(name, args)` returns a promise of the handler's JSON answer,
// rejected with the handler's text. Only the top frame of the app's own origin gets the object, and
// a message from any other page is refused.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace native_engine::platform {

// JSON text, or a rejection text.
using BridgeAnswer = std::expected<std::string, std::string>;
// Answers one call, once, on the main thread, now or later. Dropped unanswered, the call is
// rejected with "The app is quitting".
using BridgeReply = std::move_only_function<void(BridgeAnswer answer)>;
// Called on the main thread with the command's name, its arguments as JSON text and the reply.
using BridgeHandler = std::function<void(std::string_view name, std::string_view args_json, BridgeReply reply)>;

// `origin` is the page's own origin ("harmalux://localhost"); messages are answered only while the
// view shows a page of it.
void attach_bridge(WebKitWebView* view, const std::string& origin, BridgeHandler handler);

// Whether the address belongs to the origin (the origin itself followed by "/" and a path).
bool belongs_to(std::string_view address, std::string_view origin);

}  // namespace native_engine::platform
