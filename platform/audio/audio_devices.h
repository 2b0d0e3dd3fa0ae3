#pragma once
// What the status window's device tab shows: the engine's output and input devices with how each
// is connected, the system's default devices, and the volume and mute of the engine's output.

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "platform/audio/system_audio.h"

namespace native_engine::platform {

struct AudioDevices {
  struct Device {
    std::string name;
    std::string kind;  // empty when the system does not know the name

    bool operator==(const Device&) const = default;
  };

  std::vector<Device> outputs;
  std::vector<Device> inputs;
  std::string output;  // the system's default output, else the engine's output
  bool follows_default = false;
  std::optional<std::string> input;
  std::optional<float> volume;  // of the engine's output; none when no output bears its name
  std::optional<bool> muted;    // none exactly when volume is none
  bool system_wide = true;      // a device chosen in the status window becomes the system default
};

// The engine's side of the picture, read by the caller from the running engine.
struct EngineDevices {
  std::string output_name;  // the device the engine plays through; empty without an engine
  std::vector<std::string> output_names;
  std::vector<std::string> input_names;
  bool follows_default = false;
};

// Never fails. A name listed twice gets the kind of its last listing.
AudioDevices audio_devices_of(const SystemAudioSnapshot& system, const EngineDevices& engine);
AudioDevices read_audio_devices(const EngineDevices& engine);

void write_json(harmalux::json::Writer& writer, const AudioDevices& devices);
std::string to_json(const AudioDevices& devices);

}  // namespace native_engine::platform
