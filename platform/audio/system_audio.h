#pragma once
// The system's own audio settings: its devices with their names and transports, the default output
// and input, and an output's volume and mute. Nothing is kept between calls: each one asks the
// PulseAudio server afresh over a connection of its own, so a device that comes, goes or is renamed
// shows in the next call. Sinks are outputs and sources (sink monitors too) inputs, named by their
// description as the engine's device layer names them. A card's sink and source often share one
// description, so a name is looked up among the devices of the direction an operation acts on.
// Called from the app's main thread; never from a stream callback.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::platform {

struct OutputLevel {
  float volume = 0.0f;  // 0 to 1; 1 is the server's normal volume
  bool muted = false;

  bool operator==(const OutputLevel&) const = default;
};

struct SystemDevice {
  std::string id;                          // the server's stable name, e.g. "test_out_a"
  std::string name;                        // display name
  bool output = false;                     // a sink; otherwise a source
  std::optional<std::uint32_t> transport;  // four-character code; none when it cannot be read
  std::optional<OutputLevel> level;        // sinks only

  bool operator==(const SystemDevice&) const = default;
};

// What the system says at one moment: sinks then sources, each in the server's order, and the
// display names of the default output and input (none when unreadable or not listed).
struct SystemAudioSnapshot {
  std::vector<SystemDevice> devices;
  std::optional<std::string> default_output;
  std::optional<std::string> default_input;
};

// Never fails: an unreachable server gives no devices and no defaults.
SystemAudioSnapshot system_audio_snapshot();
std::vector<SystemDevice> system_devices();

// The first device of that direction whose name equals `name` byte for byte.
const SystemDevice* find_system_device(const std::vector<SystemDevice>& devices, std::string_view name,
                                       bool output);
std::optional<SystemDevice> system_device_named(std::string_view name, bool output);

// The display name of the system's default input (`input`) or output; none when it cannot be read.
std::optional<std::string> system_default_device(bool input);

// Makes the named device the system's default input (`input`) or output. Fails with "That device is
// gone" or "The system did not take {name}".
std::expected<void, std::string> set_system_default_device(bool input, std::string_view name);

// Sets the named output's volume, clamped to 0..1, keeping its balance between channels. Fails with
// "That output is gone" or "This output's volume cannot be set".
std::expected<void, std::string> set_system_volume(std::string_view name, float level);

// Mutes or unmutes the named output. Fails with "That output is gone" or "This output cannot be
// muted".
std::expected<void, std::string> set_system_muted(std::string_view name, bool muted);

}  // namespace native_engine::platform
