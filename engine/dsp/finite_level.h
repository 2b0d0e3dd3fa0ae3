#pragma once
// A number beyond the 32-bit float range reads as an infinity; levels handed on to the audio count
// such a value as 0 so that it can never reach the output.

#include <cmath>
#include <limits>

namespace native_engine::dsp {

constexpr float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

// A value that is clamped to a finite range when played keeps its side: an infinity counts as the
// largest float of its sign, which the clamp then takes to the range's end.
constexpr float finite_or_largest(float value) {
  constexpr float largest = std::numeric_limits<float>::max();
  return value > largest ? largest : value < -largest ? -largest : value;
}

}  // namespace native_engine::dsp
