#pragma once
// A top-level window showing one web view of the app's own pages: created hidden and centred,
// hidden again (never destroyed) by its close button. The view navigates only within the app's own
// origin; a link elsewhere opens in the user's browser.

#include <string>

#include "platform/desktop/page_bridge.h"
#include "platform/desktop/page_scheme.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace native_engine::platform {

struct WebWindowConfig {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string icon_resource;  // a PNG in the program's resources, or empty
  std::string scheme;         // "harmalux"
  std::string host;           // "localhost"
  std::string start_path;     // "/index.html"
  SchemeHandler serve;
  BridgeHandler bridge;
};

class WebWindow {
 public:
  // Must run on the main thread after GTK is initialised; the application (when given) keeps the
  // window.
  WebWindow(GtkApplication* app, WebWindowConfig config);
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Shows the window and gives it focus.
  void show();
  void hide();
  bool visible() const;
  void set_title(const std::string& title);
  GtkWidget* widget() const { return window_; }
  // The page's origin: "{scheme}://{host}".
  const std::string& origin() const { return origin_; }

 private:
  GtkWidget* window_ = nullptr;
  std::string origin_;
};

}  // namespace native_engine::platform
