#pragma once
// Applies a strip's gain envelopes to its block, after the strip's inserts. Real-time safe.

#include <span>

#include "engine/effects/gain_range.h"

namespace native_engine::effects {

// Frame k sits at project time start_seconds + k / sample_rate; each frame is multiplied by the
// product of the ranges' factors, clamped to [0, 1]. No ranges leave the block untouched.
void apply_gain_ranges(std::span<const GainRange> ranges, double start_seconds, double sample_rate,
                       std::span<float> left, std::span<float> right);

}  // namespace native_engine::effects
