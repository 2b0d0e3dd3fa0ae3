#pragma once
// The four status lines of the tray menu, made from the status snapshot and the connected pages.

#include <string>
#include <vector>

#include "engine/connections/connections.h"

namespace harmalux_app {

struct AppState;
struct Status;
class TrayView;

struct MenuLines {
  std::string engine;
  std::string audio;
  std::string midi;
  std::string pages;
};

// `pages` is the engine's list of open page connections in id order (empty without an engine).
MenuLines menu_lines(const Status& status, const std::vector<native_engine::connections::ConnectionInfo>& pages);

// One pass of the menu-text thread: every line is written, changed or not.
void write_menu_texts(const AppState& state, TrayView& view);

// The menu-text thread's body: a pass at once, then one every 2 seconds; never returns.
void refresh_menu_texts(const AppState& state, TrayView& view);

}  // namespace harmalux_app
