#pragma once
// Applies one real-time command to the audio state; runs on the output callback's thread.

#include "engine/audio/audio_state.h"
#include "engine/synth/command.h"

namespace native_engine::audio {

// Never allocates, frees or blocks.
void apply_command(AudioState& state, const synth::Command& command);

}  // namespace native_engine::audio
