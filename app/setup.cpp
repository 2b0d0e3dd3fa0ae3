/*
 * Brings the app up in order: main-thread runner, engine, status window, tray. An engine that
 * fails to start leaves its error text in the state and the app carries on without it, while a
 * tray failure is returned to the caller. The detached threads started last hold references into
 * the App, so it has to outlive them.
 */
#include "app/setup.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "app/engine_hooks.h"
#include "app/menu_lines.h"
#include "app/plugin_window.h"
#include "app/status_window.h"
#include "app/tray_animator.h"
#include "app/tray_art.h"
#include "base/log.h"

namespace harmalux_app {
namespace {

// The app's own threads run for the life of the process; one that cannot start stops it.
template <class Body>
void start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    harmalux::log::failure("app", "failed to spawn thread: {}", error.what());
    std::abort();
  }
}

std::expected<void, std::string> start_tray(GtkApplication* application, App& app) {
  // Decoded once: the icon starts with the full picture and the animator paints from all four.
  auto art = TrayArt::load();
  if (!art) return std::unexpected(std::string("the tray icon's picture does not decode"));
  auto tray = make_tray(app.context, app.state, art->full,
                        {.quit = [application] { g_application_quit(G_APPLICATION(application)); },
                         .show_status = [&app] { show_window(app); }},
                        application != nullptr ? G_ACTION_MAP(application) : nullptr);
  if (!tray) return std::unexpected(tray.error());
  app.tray = std::move(*tray);
  // The slot gets a plain pointer while app.tray keeps ownership. It is filled before the threads
  // start, since they reach the icon through tray_view, which is built on this slot.
  app.tray_slot.store(app.tray.get());
  // The art can be moved out only now, because make_tray above still read the full picture from
  // it.
  start_detached([&app, art = std::move(*art)]() mutable {
    animate_tray(app.state, app.tray_view, std::move(art), window_title(app.context));
  });
  start_detached([&app] { refresh_menu_texts(app.state, app.tray_view); });
  return {};
}

}  // namespace

std::expected<void, std::string> setup(GtkApplication* application, App& app) {
  install_main_runner();
  const auto config = native_engine::settings::EngineConfig::from_env();
  if (auto engine = start_engine(config)) {
    // Set before the window and the threads exist, because the animator reads this pointer without
    // a lock.
    app.state.engine = std::move(*engine);
    install_window_opener(*app.state.engine);
  } else {
    app.state.problem = engine.error();
    harmalux::log::failure("app", "{}", engine.error());
  }
  app.window = make_status_window(application, app.state, app.context);
  app.window->set_title(window_title(app.context));
  return start_tray(application, app);
}

void show_window(App& app) {
  if (app.window) app.window->show();
}

}  // namespace harmalux_app
