#pragma once
// PulseAudio output and input streams. Both are built corked and ready, and start on start().

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_device.h"
#include "platform/audio/pulse_connection.h"

namespace native_engine::platform {

std::expected<std::unique_ptr<AudioStream>, std::string> open_pulse_output(
    std::shared_ptr<PulseConnection> connection, const std::optional<AudioDevice>& device, const StreamSpec& spec,
    OutputDataCallback data, StreamErrorCallback error);

std::expected<std::unique_ptr<AudioStream>, std::string> open_pulse_input(
    std::shared_ptr<PulseConnection> connection, const std::optional<AudioDevice>& device, const StreamSpec& spec,
    InputDataCallback data, StreamErrorCallback error);

}  // namespace native_engine::platform
