#pragma once
// The started engine: its rings, the audio state, the audio-host thread, MIDI, the shared state and
// the threads that list plugins and load the cached SoundFont, handed to the server.

#include <cstdint>
#include <memory>

#include "base/spsc_ring.h"
#include "engine/audio/host_request.h"
#include "engine/audio/telemetry.h"
#include "engine/project/project_update.h"
#include "engine/settings/engine_config.h"
#include "engine/state/shared.h"
#include "platform/audio/audio_device.h"

namespace native_engine::state {

struct Engine {
  audio::ProblemReceiver problems;
  std::shared_ptr<Shared> shared;
  harmalux::RingConsumer<audio::Telemetry> telemetry;
  harmalux::RingConsumer<project::Retired> retired;
  std::uint16_t port = 0;

  // Never fails on settings: devices, MIDI, plugins and the SoundFont report their own problems
  // later. Nothing here waits for the threads it starts.
  static Engine start(const settings::EngineConfig& config);
  // The same on the device layer given.
  static Engine start(const settings::EngineConfig& config, std::shared_ptr<platform::AudioHost> host);
};

}  // namespace native_engine::state
