#pragma once
// Sets a voice's oscillator and envelopes up from a region pair at note start.

#include <cstddef>

#include "engine/synth/timbrel/modulation_envelope.h"
#include "engine/synth/timbrel/oscillator.h"
#include "engine/synth/timbrel/region_pair.h"
#include "engine/synth/timbrel/volume_envelope.h"

namespace timbrel::region_ex {

void start_oscillator(Oscillator& oscillator, const RegionPair& pair, std::size_t wave_size);
void start_volume_envelope(VolumeEnvelope& envelope, const RegionPair& pair, int key, int velocity);
void start_modulation_envelope(ModulationEnvelope& envelope, const RegionPair& pair, int key, int velocity);

}  // namespace timbrel::region_ex
