/*
 * Gives a page of the app a promise-based call object and carries its calls to one native handler.
 * attach_bridge injects the script and connects on_message to the script channel. A message is
 * refused unless the view shows the app's origin; otherwise its two text fields go to the handler
 * together with a callback that owns a PendingReply. That object keeps the call open after
 * on_message has returned, so the handler may answer later, and it settles the promise once, by an
 * answer or by being destroyed.
 */
#include "platform/desktop/page_bridge.h"

#include <webkit2/webkit2.h>

#include <utility>

#include <fmt/format.h>

namespace native_engine::platform {
namespace {

// The same name stands in the script after messageHandlers and in the signal's detail below. All
// of them must change together, or the page posts to a channel nobody listens on.
constexpr const char* channel = "harmalux";

// The page-side interface: the command bridge, the app-information call and the page-side calls of
// opening at login and opening addresses (which the app grants no page).
constexpr const char* page_interface = R"js((() => {
  const post = window.webkit.messageHandlers.harmalux;
  const invoke = (cmd, args) =>
    post.postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }).then(
      (reply) => JSON.parse(reply),
      (e) => { throw (e && typeof e === "object" && "message" in e) ? e.message : String(e); });
  Object.defineProperty(window, "__HARMALUX__", { value: Object.freeze({
    invoke,
    app: Object.freeze({ getVersion: () => invoke("app:version") }),
    autostart: Object.freeze({
      enable: () => invoke("autostart:enable"),
      disable: () => invoke("autostart:disable"),
      isEnabled: () => invoke("autostart:is_enabled") }),
    opener: Object.freeze({
      openUrl: (url) => invoke("opener:open_url", { url }),
      openPath: (path) => invoke("opener:open_path", { path }),
      revealItemInDir: (path) => invoke("opener:reveal_item_in_dir", { path }) }),
  }) });
})();)js";

// Owned by the signal connection made in attach_bridge and deleted with it. The view is a plain
// pointer on which no reference is taken.
struct Bridge {
  WebKitWebView* view;
  std::string origin;
  BridgeHandler handler;
};

// Empty when the property is missing or is not a string, so a caller cannot tell these from an
// empty text.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The page's pending call: answered once; dropped unanswered, it is rejected.
class PendingReply {
 public:
  // Takes its own references, because the answer may come long after the signal handler's
  // arguments have been let go.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Empties the source, so a moved-from object neither rejects the call nor releases the
  // references a second time.
  PendingReply(PendingReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() {
    if (reply_ != nullptr) answer(std::unexpected(std::string("The app is quitting")));
  }
  // The first answer settles the call and clears both pointers; a second one, or the destructor
  // after an answer, stops at the null check.
  void answer(const BridgeAnswer& answer) {
    if (reply_ == nullptr) return;
    if (answer) {
      JSCValue* value = jsc_value_new_string(context_, answer->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(context_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Returns TRUE on both paths: it tells WebKit that the reply is dealt with here, at once or
// through the reference PendingReply holds.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& bridge = *static_cast<const Bridge*>(data);
  const char* shown = webkit_web_view_get_uri(bridge.view);
  // The address is null before the view has loaded anything, and such a call is refused too.
  if (shown == nullptr || !belongs_to(shown, bridge.origin) || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the app");
    return TRUE;
  }
  const std::string name = property_text(message, "cmd");
  const std::string args = property_text(message, "args");
  // The handler gets views of two local strings that end with this function, so one that answers
  // later must copy what it still needs. Missing arguments arrive as an empty object, which keeps
  // them valid JSON.
  bridge.handler(name, args.empty() ? "{}" : args,
                 [pending = PendingReply(reply, jsc_value_get_context(message))](BridgeAnswer answer) mutable {
                   pending.answer(answer);
                 });
  return TRUE;
}

}  // namespace

bool belongs_to(std::string_view address, std::string_view origin) {
  return address.size() > origin.size() && address.starts_with(origin) && address[origin.size()] == '/';
}

void attach_bridge(WebKitWebView* view, const std::string& origin, BridgeHandler handler) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string pattern = origin + "/*";
  const char* const allowed[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(page_interface, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* bridge = new Bridge{view, origin, std::move(handler)};
  // Connected before the channel is registered, so no message can arrive without a listener.
  g_signal_connect_data(content, fmt::format("script-message-with-reply-received::{}", channel).c_str(),
                        G_CALLBACK(on_message), bridge,
                        [](gpointer p, GClosure*) { delete static_cast<Bridge*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel, nullptr);
}

}  // namespace native_engine::platform
