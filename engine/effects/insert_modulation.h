/*
 * Declares in-place processors for a left and a right block; each continues from the oscillator
 * phase stored in the insert, so blocks must be passed in playing order.
 */
#pragma once
// The low-frequency-oscillator kinds: chorus, flanger, phaser and tremolo.

#include <span>

#include "engine/effects/insert.h"

namespace native_engine::effects {

void process_chorus(Insert& insert, kinds::Chorus& chorus, std::span<float> l, std::span<float> r);
void process_flanger(Insert& insert, kinds::Flanger& flanger, std::span<float> l, std::span<float> r);
void process_phaser(Insert& insert, kinds::Phaser& phaser, std::span<float> l, std::span<float> r);
void process_tremolo(Insert& insert, std::span<float> l, std::span<float> r);

}  // namespace native_engine::effects
