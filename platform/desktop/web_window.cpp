/*
 * Builds a GTK window around one WebKit view and decides what that view may load. The constructor
 * registers the page scheme on the context before the view exists, then connects the policy
 * handler and the bridge, and starts the first load last, so that load already finds them in
 * place. From then on the handler settles navigations by address, while the other methods act on
 * the GTK window alone.
 */
#include "platform/desktop/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "platform/desktop/url_opener.h"

namespace native_engine::platform {
namespace {

// Own pages load in place; a web address the user followed opens in the browser; everything else
// (other schemes, redirects away, frames of other origins) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves the decision to WebKit's default handling; a response decision is also not of the
  // navigation type that the cast below needs.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const auto& origin = *static_cast<const std::string*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  // A request for a new window fails this test even for an own page, so it is ignored and reaches
  // the browser only as a web address the user followed.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && belongs_to(address, origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && is_web_address(address)) {
    if (auto opened = open_url(address); !opened) harmalux::log::failure("app", "could not open {}: {}", address, opened.error());
  }
  return TRUE;
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // TRUE stops GTK's default handling, which would destroy the window and leave window_ dangling.
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

WebWindow::WebWindow(GtkApplication* app, WebWindowConfig config)
    : origin_(config.scheme + "://" + config.host) {
  window_ = app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!config.icon_resource.empty()) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(config.icon_resource.c_str(), nullptr)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), nullptr);

  // A context of its own, so the scheme belongs to this window alone.
  WebKitWebContext* context = webkit_web_context_new();
  register_page_scheme(context, config.scheme, config.host, std::move(config.serve));
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  // The handler gets its own copy of the origin, deleted with the signal connection, so it does
  // not depend on how long this object lives.
  auto* origin = new std::string(origin_);
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), origin,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags{});
  attach_bridge(WEBKIT_WEB_VIEW(view), origin_, std::move(config.bridge));
  gtk_container_add(GTK_CONTAINER(window_), view);
  // Showing the window later does not show its children, so the view is made visible now.
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (origin_ + config.start_path).c_str());
}

void WebWindow::show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() { gtk_widget_hide(window_); }

bool WebWindow::visible() const { return gtk_widget_get_visible(window_); }

void WebWindow::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

}  // namespace native_engine::platform
