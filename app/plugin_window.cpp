/*
 * Opens a plugin's editor in a GTK window by one of two routes, chosen by whether the control
 * reports a native handle. With a handle, the unit's own view or a generated parameter panel goes
 * into a window that keeps the control alive. Without one, the plugin embeds its editor into a new
 * window, and a map keyed by the control's address decides which window may still act for that
 * editor. Engine requests arrive through the installed opener, which moves them to the main thread
 * first.
 */
#include "app/plugin_window.h"

#include <gtk/gtk.h>

#include <unordered_map>

#include "base/log.h"
#include "engine/plugins/au/au_host.h"
#include "engine/state/shared.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/plugin_window.h"

namespace harmalux_app::plugin_window {
namespace {

namespace window = native_engine::platform::plugin_window;
using native_engine::plugins::PluginControl;

// Which window holds each plugin's current embedded editor; a later window takes it over. Main
// thread only.
std::unordered_map<const PluginControl*, GtkWidget*>& editor_owners() {
  static std::unordered_map<const PluginControl*, GtkWidget*> owners;
  return owners;
}

std::expected<GtkWidget*, std::string> open_audio_unit(PluginControl& control, void* unit, const std::string& title) {
  auto* view = static_cast<GtkWidget*>(native_engine::plugins::au::own_view(unit));
  if (view == nullptr) {
    std::vector<window::PanelParam> params;
    for (const auto& p : control.params()) params.push_back({p.id, p.name, p.min, p.max, p.value, p.unit});
    // The panel's callback holds a plain reference, so the caller has to keep the control alive
    // while the panel exists.
    view = window::parameter_panel(params, [&control](std::uint32_t id, float value) { control.set_param(id, value); });
  }
  return window::open_view(title, view);
}

}  // namespace

std::expected<GtkWidget*, std::string> open(const std::shared_ptr<PluginControl>& control, const std::string& title) {
  if (void* unit = control->native_handle(); unit != nullptr) {
    // The panel's sliders use the control for as long as the window lives.
    auto opened = open_audio_unit(*control, unit, title);
    if (opened) {
      // A heap copy of the shared pointer hangs on the window and is deleted when GObject drops
      // the window's data. It is attached only on success, so a failed open leaves no extra
      // reference.
      g_object_set_data_full(G_OBJECT(*opened), "harmalux-control", new std::shared_ptr<PluginControl>(control),
                             [](gpointer data) { delete static_cast<std::shared_ptr<PluginControl>*>(data); });
    }
    return opened;
  }
  // Which window holds the plugin's current editor: a later window takes the editor over and the
  // earlier one closes; when the plugin goes, its window closes.
  const PluginControl* key = control.get();
  auto gone = [key](GtkWidget* window) {
    return [key, window] {
      auto& owners = editor_owners();
      if (const auto found = owners.find(key); found == owners.end() || found->second != window) return;
      // Erased before the destroy, so that if destroying the window runs the close callback below,
      // it finds no entry and does not call release_view.
      owners.erase(key);
      gtk_widget_destroy(window);
    };
  };
  auto resize = [](GtkWidget* window) {
    return [window](std::uint32_t width, std::uint32_t height) {
      window::resize_window(window, width, height);
      return true;
    };
  };
  // The close callback holds the plugin weakly, so an open window does not prolong its life. The
  // raw key is only compared in the map, never dereferenced.
  std::weak_ptr<PluginControl> weak = control;
  auto made = window::open_embedded(
      title,
      [&](void* parent, GtkWidget* window) { return control->embed_view(parent, {resize(window), gone(window)}); },
      [weak, key](GtkWidget* window) {
        auto& owners = editor_owners();
        if (const auto found = owners.find(key); found == owners.end() || found->second != window) return;
        owners.erase(key);
        if (auto alive = weak.lock()) alive->release_view();
      });
  // Recorded only after embedding worked. While embed_view runs for window B the map still names
  // window A, so a gone call for A closes A; from here on, A's callbacks no longer match and do
  // nothing.
  if (made) editor_owners()[key] = *made;
  return made;
}

}  // namespace harmalux_app::plugin_window

namespace harmalux_app {

void install_window_opener(EngineShared& shared) {
  shared.set_window_opener([](std::shared_ptr<native_engine::plugins::PluginControl> control, std::string title) {
    auto posted = native_engine::platform::post_to_main([control = std::move(control), title]() mutable {
      auto opened = plugin_window::open(control, title);
      // The task drops its reference once the window is open, before logging; this is why the
      // lambda is mutable.
      control.reset();
      if (opened) {
        harmalux::log::status("app", "plugin window: {}", title);
      } else {
        harmalux::log::failure("app", "plugin window {}: {}", title, opened.error());
      }
    });
    if (!posted) harmalux::log::failure("app", "could not reach the main thread: {}", posted.error());
  });
}

}  // namespace harmalux_app
