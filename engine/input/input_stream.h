#pragma once
// Opening the audio input on the device layer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/input/input_hub.h"
#include "engine/input/input_taps.h"
#include "platform/audio/audio_device.h"

namespace native_engine::input {

struct OpenedInput {
  std::unique_ptr<platform::AudioStream> stream;
  InputInfo info;
};

// Opens the named input (none: the system's default input) with a fixed buffer of about `frames`,
// feeding `taps`; the error is a user-facing text, and the taps are dropped with it.
std::expected<OpenedInput, std::string> open(platform::AudioHost& host, const std::optional<std::string>& device,
                                             std::uint32_t frames, InputTaps taps);

// Every input-capable device's name, in the layer's order; empty when the devices cannot be listed.
std::vector<std::string> input_device_names(platform::AudioHost& host);
std::vector<std::string> input_device_names();

}  // namespace native_engine::input
