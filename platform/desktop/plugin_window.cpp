/*
 * Opens GTK windows for plugin editors and builds a slider panel for use as a view. open_embedded
 * and open_view both start from new_window and end in bring_forward; between them the first lends
 * the X11 window to an editor and the second puts a widget inside. For embedding the order
 * matters: the window is realized, the editor is built, the size is set, the closing callback is
 * connected, and then the window is shown. Callbacks are kept on the heap and freed with their
 * signal connections.
 */
#include "platform/desktop/plugin_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace native_engine::platform::plugin_window {
namespace {

// Below this in either direction a view gets the small-view size: 49 by 300 opens at 480 by 320,
// while 50 by 50 is kept.
constexpr int SMALLEST_VIEW = 50;

void run_on_close(GtkWidget* window, gpointer data) { (*static_cast<std::function<void(GtkWidget*)>*>(data))(window); }

}  // namespace

std::expected<GtkWidget*, std::string> new_window(std::string title, int width, int height) {
  if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("No display"));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("Could not open a window"));
  // GTK reads the title as a C string, so a NUL inside would cut off the rest.
  std::erase(title, '\0');
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 200, 200);
  // The size goes in as a request because GTK sizes a window that is not resizable by what it
  // requests.
  gtk_widget_set_size_request(window, width, height);
  return window;
}

void bring_forward(GtkWidget* window) {
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// On failure on_close is not run: it is connected after the editor has reported a size, so embed
// must clean up after itself when it answers none.
std::expected<GtkWidget*, std::string> open_embedded(const std::string& title, const Embed& embed,
                                                     std::function<void(GtkWidget*)> on_close) {
  auto made = new_window(title, EMBEDDED_WIDTH, EMBEDDED_HEIGHT);
  if (!made) return made;
  GtkWidget* window = *made;
  // Creates the native window without showing it; before this there is no X11 id to lend.
  gtk_widget_realize(window);
  GdkWindow* native = gtk_widget_get_window(window);
  // On a display that is not X11 the parent stays null, embed is not called, and the open fails as
  // it does for a plugin without an editor.
  void* parent = GDK_IS_X11_WINDOW(native)
                     ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(gdk_x11_window_get_xid(native)))
                     : nullptr;
  const auto size = parent != nullptr ? embed(parent, window) : std::nullopt;
  if (!size) {
    gtk_widget_destroy(window);
    return std::unexpected(std::string("This plugin shows no window"));
  }
  resize_window(window, size->first, size->second);
  // The editor is let go while its parent window still exists, however the window goes.
  g_signal_connect_data(window, "unrealize", G_CALLBACK(run_on_close),
                        new std::function<void(GtkWidget*)>(std::move(on_close)),
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkWidget*)>*>(data); },
                        GConnectFlags(0));
  bring_forward(window);
  return window;
}

// The request is what resizes these fixed windows, for shrinking as well as growing.
void resize_window(GtkWidget* window, std::uint32_t width, std::uint32_t height) {
  gtk_widget_set_size_request(window, static_cast<int>(width), static_cast<int>(height));
  gtk_window_resize(GTK_WINDOW(window), static_cast<int>(width), static_cast<int>(height));
}

std::expected<GtkWidget*, std::string> open_view(const std::string& title, GtkWidget* view) {
  GtkRequisition natural{};
  gtk_widget_show_all(view);  // hidden widgets ask for no room
  gtk_widget_get_preferred_size(view, nullptr, &natural);
  int width = natural.width;
  int height = natural.height;
  if (width < SMALLEST_VIEW || height < SMALLEST_VIEW) {
    width = SMALL_VIEW_WIDTH;
    height = SMALL_VIEW_HEIGHT;
  }
  auto made = new_window(title, width, height);
  if (!made) {
    // A new widget starts with a floating reference. Taking it and letting it go frees a view
    // nobody else holds, so the caller need not clean up after a failure.
    g_object_ref_sink(view);
    g_object_unref(view);
    return made;
  }
  gtk_container_add(GTK_CONTAINER(*made), view);
  bring_forward(*made);
  return *made;
}

// Returns a grid that is not shown and has no parent yet, ready for open_view. Moving a slider
// calls set with the parameter's id and the new value.
GtkWidget* parameter_panel(const std::vector<PanelParam>& params, std::function<void(std::uint32_t, float)> set) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  // The sliders share one copy of the callback. Each connection holds its own shared pointer, so
  // the callback lasts until the last slider is gone.
  auto shared_set = std::make_shared<std::function<void(std::uint32_t, float)>>(std::move(set));
  int row = 0;
  for (const PanelParam& param : params) {
    const std::string label = param.unit.empty() ? param.name : param.name + " (" + param.unit + ")";
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(label.c_str()), 0, row, 1, 1);
    // A slider needs a finite range with its end above its start. A minimum that is not finite
    // becomes 0, and a maximum that is not finite or not above the minimum becomes the minimum
    // plus 1: 2 to 2 turns into 2 to 3, with steps of 0.01.
    const double low = std::isfinite(param.min) ? param.min : 0.0;
    const double high = std::isfinite(param.max) && param.max > low ? param.max : low + 1.0;
    GtkWidget* slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, (high - low) / 100.0);
    gtk_widget_set_size_request(slider, 240, -1);
    // Set before the signal is connected, so filling the panel does not report a change. GTK
    // clamps a value outside the range.
    gtk_range_set_value(GTK_RANGE(slider), std::isfinite(param.value) ? param.value : low);
    // The id is stored in the pointer itself, so there is nothing to free.
    g_object_set_data(G_OBJECT(slider), "param-id", GUINT_TO_POINTER(param.id));
    auto* holder = new std::shared_ptr<std::function<void(std::uint32_t, float)>>(shared_set);
    g_signal_connect_data(slider, "value-changed", G_CALLBACK(+[](GtkRange* range, gpointer data) {
                            auto& call = **static_cast<std::shared_ptr<std::function<void(std::uint32_t, float)>>*>(data);
                            const auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(range), "param-id"));
                            call(id, static_cast<float>(gtk_range_get_value(range)));
                          }),
                          holder,
                          [](gpointer data, GClosure*) {
                            delete static_cast<std::shared_ptr<std::function<void(std::uint32_t, float)>>*>(data);
                          },
                          GConnectFlags(0));
    gtk_grid_attach(GTK_GRID(grid), slider, 1, row, 1, 1);
    ++row;
  }
  return grid;
}

}  // namespace native_engine::platform::plugin_window
