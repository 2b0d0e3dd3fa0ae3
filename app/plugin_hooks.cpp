#include "app/engine_hooks.h"
#include "app/plugin_event_loop.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/main_thread.h"

namespace harmalux_app {

void run_scan_child_if_asked(int argc, const char* const* argv) {
  native_engine::plugins::isolated::run_scan_child_if_asked(argc, argv);
}

// Plugin editors are served from the same main loop.
void install_main_runner() {
  native_engine::plugins::set_main_runner(make_main_runner());
  install_plugin_event_loop();
}

}  // namespace harmalux_app
