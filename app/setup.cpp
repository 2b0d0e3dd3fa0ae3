#include "app/setup.h"

#include "app/engine_hooks.h"
#include "app/plugin_window.h"
#include "app/status_window.h"
#include "base/log.h"

namespace harmalux_app {

std::expected<void, std::string> setup(GtkApplication* application, App& app) {
  install_main_runner();
  const auto config = native_engine::settings::EngineConfig::from_env();
  if (auto engine = start_engine(config)) {
    app.state.engine = std::move(*engine);
    install_window_opener(*app.state.engine);
  } else {
    app.state.problem = engine.error();
    harmalux::log::failure("app", "{}", engine.error());
  }
  app.window = make_status_window(application, app.state, app.context);
  app.window->set_title(window_title(app.context));
  return {};
}

void show_window(App& app) {
  if (app.window) app.window->show();
}

}  // namespace harmalux_app
