#pragma once
// The engine's SoundFont is the SoundFont library's parsed bank. It is immutable once parsed and
// shared read-only by reference count between the installer, the audio state, the sound source,
// lane players and offline renders.

#include <memory>

#include "engine/synth/timbrel/soundfont.h"

namespace native_engine::synth {

using SharedSoundFont = std::shared_ptr<const timbrel::SoundFont>;

}  // namespace native_engine::synth
