#pragma once
// The app's GLib main loop, lent to plugin editors for the descriptors and timers they register.

#include <memory>

#include "engine/plugins/event_loop.h"

namespace harmalux_app {

std::shared_ptr<native_engine::plugins::EventLoop> make_plugin_event_loop();

// Installs it for the plugin hosts; called once on the main thread.
void install_plugin_event_loop();

}  // namespace harmalux_app
