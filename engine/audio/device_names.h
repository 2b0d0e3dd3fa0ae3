#pragma once
// Small queries about the devices.

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace native_engine::audio {

// The display name of the system's default output; none when there is none.
std::optional<std::string> default_output_name(platform::AudioHost& host);
std::optional<std::string> default_output_name();

// The display names of the devices with `capable` set (output or input), in the layer's order; empty
// when the devices cannot be listed.
std::vector<std::string> device_names(platform::AudioHost& host, bool platform::AudioDevice::* capable);

// The display names of every output-capable device, in the layer's order; empty when unreadable.
std::vector<std::string> output_device_names(platform::AudioHost& host);
std::vector<std::string> output_device_names();

}  // namespace native_engine::audio
