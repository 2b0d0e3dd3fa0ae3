#pragma once
// Small queries about the devices.

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace native_engine::platform {

// The display name of the system's default output; none when there is none.
std::optional<std::string> default_output_name(AudioHost& host);
std::optional<std::string> default_output_name();

// The display names of the devices with `capable` set (output or input), in the layer's order; empty
// when the devices cannot be listed.
std::vector<std::string> device_names(AudioHost& host, bool AudioDevice::* capable);

// The display names of every output-capable device, in the layer's order; empty when unreadable.
std::vector<std::string> output_device_names(AudioHost& host);
std::vector<std::string> output_device_names();

}  // namespace native_engine::platform
