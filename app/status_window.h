#pragma once
// The window "main": the status page in a web view, its page files served from the program and its
// commands answered through the bridge.

#include <memory>

#include "platform/desktop/web_window.h"

namespace harmalux_app {

struct AppState;
struct AppContext;

// Created hidden, centred, titled with the product name. `state` and `context` must outlive it.
std::unique_ptr<native_engine::platform::WebWindow> make_status_window(GtkApplication* app, AppState& state,
                                                                        const AppContext& context);

}  // namespace harmalux_app
