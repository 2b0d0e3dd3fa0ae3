#include <fmt/format.h>

#include "app/commands.h"
#include "app/identity.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace harmalux_app {

CommandAnswer answer_page_call(AppState& state, const AppContext& context, std::string_view name,
                               std::string_view args_json) {
  // Of the page interface's own calls the window is granted the app information only; opening at
  // login and opening addresses stay with native code.
  if (name == "app:version") {
    std::string out;
    harmalux::json::append_string(out, context.version_text);
    return out;
  }
  for (const auto& command : status_commands()) {
    if (command.name != name) continue;
    const auto args = harmalux::json::parse(args_json);
    if (!args || args->kind() != harmalux::json::Kind::Object) {
      return std::unexpected(fmt::format("The arguments of {} are not a JSON object", name));
    }
    return command.run(state, *args);
  }
  return std::unexpected(fmt::format("The command {} is not allowed", name));
}

}  // namespace harmalux_app
