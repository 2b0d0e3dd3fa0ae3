#pragma once
// Oscillator shapes for phase p in [0, 1) advancing by d cycles per sample. Saw and square correct
// their jumps with a two-sample polynomial step so that high notes do not alias audibly.

#include <cmath>
#include <numbers>

#include "engine/synth/presets.h"

namespace native_engine::synth::waves {

// The band-limited step's residual around a jump at t = 0 (mod 1). The waves use selects on quiet
// comparisons rather than branches, which keeps jumps out of the per-sample loops.
inline float blep(float t, float d) {
  const float u_after = t / d;
  const float u_before = (t - 1.0f) / d;
  const float after = 2.0f * u_after - u_after * u_after - 1.0f;
  const float before = u_before * u_before + 2.0f * u_before + 1.0f;
  return std::isless(t, d) ? after : (std::isgreater(t, 1.0f - d) ? before : 0.0f);
}

// sin(2πp) to within a few units in the last place: a library sine per voice and oscillator costs
// more than all the rest of a voice's sample.
inline float sine(float p) {
  const float x = p - 0.5f;  // sin(2πp) = -sin(2πx), x in [-0.5, 0.5)
  const float a = std::fabs(x);
  const float t = 2.0f * std::numbers::pi_v<float> * (0.25f - std::fabs(a - 0.25f));  // in [0, π/2]
  const float t2 = t * t;
  // Taylor series to t^11: its error at π/2 is below 6e-8.
  const float s =
      t * (1.0f + t2 * (-1.0f / 6 + t2 * (1.0f / 120 + t2 * (-1.0f / 5040 + t2 * (1.0f / 362880 + t2 * (-1.0f / 39916800))))));
  return std::copysign(s, -x);
}

inline float triangle(float p) { return 1.0f - 4.0f * std::fabs(p - 0.5f); }

inline float saw(float p, float d) { return 2.0f * p - 1.0f - blep(p, d); }

inline float square(float p, float d) {
  const float q = p + 0.5f;
  return (std::isless(p, 0.5f) ? 1.0f : -1.0f) + blep(p, d) - blep(q - std::floor(q), d);
}

template <Wave W>
inline float sample(float p, float d) {
  if constexpr (W == Wave::Sine) {
    return sine(p);
  } else if constexpr (W == Wave::Triangle) {
    return triangle(p);
  } else if constexpr (W == Wave::Saw) {
    return saw(p, d);
  } else {
    return square(p, d);
  }
}

}  // namespace native_engine::synth::waves
