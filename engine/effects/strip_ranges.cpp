/*
 * Scales both channels of a block by one shared factor per frame, leaving their balance alone.
 */
#include "engine/effects/strip_ranges.h"

#include <algorithm>
#include <cmath>

namespace native_engine::effects {

void apply_gain_ranges(std::span<const GainRange> ranges, double start_seconds, double sample_rate,
                       std::span<float> left, std::span<float> right) {
  if (ranges.empty()) return;
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double t = start_seconds + static_cast<double>(k) / sample_rate;
    float factor = 1.0f;
    for (const GainRange& range : ranges) factor *= range.factor(t);
    // fmax returns the number when the other operand is NaN, so a NaN product becomes 0 and mutes
    // the frame.
    factor = std::fmin(std::fmax(factor, 0.0f), 1.0f);
    left[k] *= factor;
    right[k] *= factor;
  }
}

}  // namespace native_engine::effects
