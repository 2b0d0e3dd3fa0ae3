#pragma once
// The device layer on PulseAudio: sinks are outputs, sources (monitors included) are inputs, and the
// driver text is "PulseAudio". The server is reached lazily and again after it went away.

#include <memory>

#include "platform/audio/audio_device.h"

namespace native_engine::platform {

std::shared_ptr<AudioHost> make_pulse_host();

// The process's host, made on first use.
std::shared_ptr<AudioHost> default_host();

}  // namespace native_engine::platform
