#pragma once
// The app shell once it runs: its context, state and status window, and the setup step that makes
// them.

#include <expected>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/identity.h"
#include "app/tray_menu.h"
#include "platform/desktop/web_window.h"

namespace harmalux_app {

struct App {
  AppContext context;
  AppState state;
  std::unique_ptr<native_engine::platform::WebWindow> window;
  std::unique_ptr<native_engine::platform::TrayIcon> tray;
  TraySlot tray_slot{nullptr};
  PostedTray tray_view{tray_slot};
};

// On the main thread, once: the main-thread runner, the settings, the engine (or its problem), the
// status window and its title, the tray icon with its menu, and the threads that animate the icon
// and keep the menu's status lines current. Fails when the tray icon cannot be built.
std::expected<void, std::string> setup(GtkApplication* application, App& app);

// Shows the window "main" and gives it focus; nothing when there is no window.
void show_window(App& app);

}  // namespace harmalux_app
