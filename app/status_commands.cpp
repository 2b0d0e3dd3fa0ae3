// The table of the status window's commands: the one place each command is registered.
#include <array>

#include "app/app_state.h"
#include "app/command_args.h"
#include "app/commands.h"
#include "app/device_commands.h"
#include "app/site_links.h"
#include "app/status.h"
#include "base/json_writer.h"
#include "engine/state/shared.h"

namespace harmalux_app {
namespace {

using harmalux::json::Value;
using harmalux::json::Writer;

// The JSON answer of commands that have nothing to report.
const std::string null_reply = "null";

// Turns the outcome of a device command into an answer: the error text is passed on, and success
// becomes a JSON null.
CommandAnswer null_or(const Done& done) {
  if (!done) return std::unexpected(done.error());
  return null_reply;
}

// Runs the command with its one argument, or refuses the call when the argument does not read.
template <class Arg, class Run>
CommandAnswer with_arg(const std::expected<Arg, std::string>& arg, Run run) {
  // Returned before run is called, so a call with an unreadable argument has no effect.
  if (!arg) return std::unexpected(arg.error());
  return run(*arg);
}

// Calls write once per item on one shared writer, so write must put exactly one JSON value each
// time. An empty list gives an empty array.
template <class Item, class Write>
std::string array_of(const std::vector<Item>& items, Write write) {
  Writer out;
  out.begin_array();
  for (const auto& item : items) write(out, item);
  out.end_array();
  return out.take();
}

CommandAnswer jobs(AppState& state, const Value&) {
  // Having no engine is answered with an empty list, not an error; plugins and connections do the
  // same.
  if (!state.engine) return "[]";
  return array_of(state.engine->job_list(),
                  [](Writer& out, const native_engine::jobs::JobStatus& job) { native_engine::jobs::write_json(out, job); });
}

CommandAnswer status(AppState& state, const Value&) { return to_json(status_of(state)); }

// Not a pure read: each call also resets the engine's input peak through take_levels.
CommandAnswer levels(AppState& state, const Value&) { return to_json(take_levels(state)); }

CommandAnswer plugins(AppState& state, const Value&) {
  if (!state.engine) return "[]";
  return array_of(state.engine->plugin_list(), [](Writer& out, const native_engine::plugins::PluginInfo& info) {
    native_engine::plugins::write(out, info);
  });
}

CommandAnswer open_job(AppState& state, const Value& args) {
  const auto id = text_arg(args, "id");
  const auto download = bool_arg(args, "download");
  // Both arguments are read first, but the id is checked first, so when both are bad the caller
  // gets the error about the id.
  if (!id) return std::unexpected(id.error());
  return with_arg(download, [&](bool wanted) -> CommandAnswer {
    if (state.engine) {
      // The link still has to pass may_open inside open_link. A refused link, a job without a link
      // and a missing engine all end in the same null answer.
      if (const auto link = state.engine->job_link(*id, wanted)) open_link(*link);
    }
    return null_reply;
  });
}

CommandAnswer open_site(AppState&, const Value&) {
  // The address is built here and not taken from the arguments, so the page cannot choose where
  // this leads.
  open_link(dashboard_address());
  return null_reply;
}

CommandAnswer test_input_command(AppState& state, const Value& args) {
  // The suffix in this wrapper's name keeps it apart from the function it calls; the device and
  // volume wrappers below follow the same pattern.
  return with_arg(bool_arg(args, "on"), [&](bool on) { return null_or(test_input(state, on)); });
}

CommandAnswer connections(AppState& state, const Value&) {
  if (!state.engine) return "[]";
  std::string out = "[";
  for (const auto& info : state.engine->pages()) {
    // The items arrive as finished JSON text, so they are joined by hand. The text starts as "[",
    // one character, so a longer one already holds an item and needs a comma: two pages give
    // "[a,b]".
    if (out.size() > 1) out += ',';
    out += native_engine::connections::to_json(info);
  }
  return out + "]";
}

CommandAnswer rescan_midi(AppState& state, const Value&) {
  // Without an engine there is nothing to rescan, and the answer is still null.
  if (state.engine) state.engine->rescan_midi();
  return null_reply;
}

CommandAnswer audio_devices(AppState& state, const Value&) {
  return native_engine::platform::to_json(audio_devices_of(state));
}

CommandAnswer set_input_device_command(AppState& state, const Value& args) {
  return with_arg(text_arg(args, "device"),
                  [&](const std::string& device) { return null_or(set_input_device(state, device)); });
}

CommandAnswer set_output_device_command(AppState& state, const Value& args) {
  return with_arg(text_arg(args, "device"),
                  [&](const std::string& device) { return null_or(set_output_device(state, device)); });
}

CommandAnswer set_output_volume_command(AppState& state, const Value& args) {
  // The level is handed to set_output_volume as it was read, with no scaling or clamping here.
  return with_arg(float_arg(args, "level"), [&](float level) { return null_or(set_output_volume(state, level)); });
}

CommandAnswer set_output_muted_command(AppState& state, const Value& args) {
  return with_arg(bool_arg(args, "muted"), [&](bool muted) { return null_or(set_output_muted(state, muted)); });
}

// The size has to follow the list: an entry too many does not compile, while a size too large
// leaves empty entries at the end. The names are the strings a command is called by, so renaming
// one also means changing its callers.
constexpr std::array<CommandEntry, 14> table{{
    {"audio_devices", audio_devices},
    {"connections", connections},
    {"jobs", jobs},
    {"levels", levels},
    {"open_job", open_job},
    {"open_site", open_site},
    {"plugins", plugins},
    {"rescan_midi", rescan_midi},
    {"set_input_device", set_input_device_command},
    {"set_output_device", set_output_device_command},
    {"set_output_muted", set_output_muted_command},
    {"set_output_volume", set_output_volume_command},
    {"status", status},
    {"test_input", test_input_command},
}};

}  // namespace

// The span views the constant table, so it stays valid for the life of the program.
std::span<const CommandEntry> status_commands() { return table; }

}  // namespace harmalux_app
