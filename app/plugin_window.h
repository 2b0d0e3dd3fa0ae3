#pragma once
// Editor windows of loaded plugins, and the opener the server calls on "openPluginWindow".

#include <expected>
#include <memory>
#include <string>

#include "app/engine_start.h"
#include "engine/plugins/native_plugin.h"

typedef struct _GtkWidget GtkWidget;

namespace harmalux_app::plugin_window {

// On the main thread: an Audio Unit's own view or our parameter panel, or a CLAP or VST3 editor
// embedded in the window. Closing an embedded editor's window lets the editor go (when that window
// still holds the plugin's current editor) and destroys the window.
std::expected<GtkWidget*, std::string> open(const std::shared_ptr<native_engine::plugins::PluginControl>& control,
                                            const std::string& title);

}  // namespace harmalux_app::plugin_window

namespace harmalux_app {

// Puts the opener into the engine's shared state: it posts each window to the main thread and logs
// the outcome there.
void install_window_opener(EngineShared& shared);

}  // namespace harmalux_app
