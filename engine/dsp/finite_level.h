#pragma once
// A number beyond the 32-bit float range reads as an infinity; levels handed on to the audio count
// such a value as 0 so that it can never reach the output.

#include <cmath>

namespace native_engine::dsp {

constexpr float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace native_engine::dsp
