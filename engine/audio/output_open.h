#pragma once
// Opening the output stream on a device, with the audio state set to its format.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/audio_state.h"
#include "engine/audio/engine_info.h"
#include "platform/audio/audio_device.h"

namespace native_engine::audio {

struct OpenedOutput {
  std::unique_ptr<platform::AudioStream> stream;  // started
  EngineInfo info;                                // what now plays
};

// Opens the named output (none: the system's default) at about `frames`, rendering `state`; the
// error is a user-facing text.
std::expected<OpenedOutput, std::string> open_output(platform::AudioHost& host,
                                                     const std::shared_ptr<LockedAudioState>& state,
                                                     const std::optional<std::string>& device, std::uint32_t frames);

}  // namespace native_engine::audio
