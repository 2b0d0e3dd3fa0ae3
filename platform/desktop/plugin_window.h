#pragma once
// Plugin editor windows: GTK windows on X11, made and shown on the main thread. A window either
// holds a view widget (an Audio Unit's own view or our parameter panel) or lends its X11 window to a
// plugin editor that embeds itself there.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace native_engine::platform::plugin_window {

inline constexpr int EMBEDDED_WIDTH = 600;
inline constexpr int EMBEDDED_HEIGHT = 400;
inline constexpr int SMALL_VIEW_WIDTH = 480;
inline constexpr int SMALL_VIEW_HEIGHT = 320;

// A titled, closable window at 200, 200 that the user cannot resize; not shown yet. NUL characters
// are left out of the title. Fails with "No display" when none is open.
std::expected<GtkWidget*, std::string> new_window(std::string title, int width, int height);
// Shows it centred, focused and in front.
void bring_forward(GtkWidget* window);

// Builds an editor inside a new window's X11 window: `embed` gets the window id and the window, and
// answers the size the editor needs, or none (then the window is destroyed unshown and the text is
// "This plugin shows no window"). `on_close` gets the window when it goes, however it goes, while
// its X11 window still exists.
using Embed = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(void* x11_window, GtkWidget* window)>;
std::expected<GtkWidget*, std::string> open_embedded(const std::string& title, const Embed& embed,
                                                     std::function<void(GtkWidget*)> on_close);

// The window takes an editor's new size.
void resize_window(GtkWidget* window, std::uint32_t width, std::uint32_t height);

// Shows a view widget in a new window of the view's size (480 × 320 when it asks for less than
// 50 in either direction); the window is destroyed when closed.
std::expected<GtkWidget*, std::string> open_view(const std::string& title, GtkWidget* view);

// Our generic editor: one labelled slider per parameter, in its plain range.
struct PanelParam {
  std::uint32_t id = 0;
  std::string name;
  float min = 0;
  float max = 0;
  float value = 0;
  std::string unit;
};
GtkWidget* parameter_panel(const std::vector<PanelParam>& params, std::function<void(std::uint32_t, float)> set);

}  // namespace native_engine::platform::plugin_window
