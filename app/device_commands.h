#pragma once
// The status window's device commands: the device table, the system's default input and output,
// and the volume and mute of the output the engine plays through.

#include <expected>
#include <string>

#include "platform/audio/audio_devices.h"

namespace harmalux_app {

struct AppState;

using Done = std::expected<void, std::string>;

inline constexpr std::string_view engine_not_running = "The engine is not running";

// Never fails.
native_engine::platform::AudioDevices audio_devices_of(const AppState& state);

// An empty name lets the engine follow the system's default input without changing it.
Done set_input_device(AppState& state, const std::string& device);
// An empty name only reopens the engine's output on the system's default.
Done set_output_device(AppState& state, const std::string& device);
Done set_output_volume(AppState& state, float level);
Done set_output_muted(AppState& state, bool muted);
// Starts or stops the status window's input test.
Done test_input(AppState& state, bool on);

}  // namespace harmalux_app
