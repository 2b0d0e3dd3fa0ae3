// The table of the status window's commands: the one place each command is registered. A command
// without a body yet (run is null) rejects every call with a plain "not available" text.
#include <array>

#include "app/commands.h"

namespace harmalux_app {
namespace {

constexpr std::array<CommandEntry, 14> table{{
    {"audio_devices", nullptr},
    {"connections", nullptr},
    {"jobs", nullptr},
    {"levels", nullptr},
    {"open_job", nullptr},
    {"open_site", nullptr},
    {"plugins", nullptr},
    {"rescan_midi", nullptr},
    {"set_input_device", nullptr},
    {"set_output_device", nullptr},
    {"set_output_muted", nullptr},
    {"set_output_volume", nullptr},
    {"status", nullptr},
    {"test_input", nullptr},
}};

}  // namespace

std::span<const CommandEntry> status_commands() { return table; }

}  // namespace harmalux_app
