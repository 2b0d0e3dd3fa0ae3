#pragma once
// The status window's commands, called by its page through the command bridge by name with a JSON
// object of named arguments. Each answers JSON text or rejects with a text.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace harmalux_app {

struct AppState;
struct AppContext;

using CommandAnswer = std::expected<std::string, std::string>;
using CommandFunction = CommandAnswer (*)(AppState& state, const harmalux::json::Value& args);

struct CommandEntry {
  std::string_view name;
  CommandFunction run;
};

// Every command the app registers: the page may call each of them and nothing else of the app.
std::span<const CommandEntry> status_commands();

// The bridge's answer to one call from the page: the app's own commands, the app-information calls
// of the page interface, and a refusal for anything else.
CommandAnswer answer_page_call(AppState& state, const AppContext& context, std::string_view name,
                               std::string_view args_json);

// The same for the page's bridge, on the main thread: the commands that ask the system's sound
// server (which can be slow, or hang) run in order on a thread of their own and answer later on the
// main thread, so the window and the tray never wait for the server; the others answer at once.
using PageReply = std::move_only_function<void(CommandAnswer answer)>;
void answer_page_call_later(AppState& state, const AppContext& context, std::string_view name,
                            std::string_view args_json, PageReply reply);

}  // namespace harmalux_app
