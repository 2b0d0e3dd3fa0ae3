#pragma once
// Oscillator shapes for phase p in [0, 1) advancing by d cycles per sample. Saw and square correct
// their jumps with a two-sample polynomial step so that high notes do not alias audibly.

#include <cmath>
#include <numbers>

#include "engine/synth/presets.h"

namespace native_engine::synth::waves {

// The band-limited step's residual around a jump at t = 0 (mod 1).
inline float blep(float t, float d) {
  if (t < d) {
    const float u = t / d;
    return 2.0f * u - u * u - 1.0f;
  }
  if (t > 1.0f - d) {
    const float u = (t - 1.0f) / d;
    return u * u + 2.0f * u + 1.0f;
  }
  return 0.0f;
}

inline float sine(float p) { return std::sin(2.0f * std::numbers::pi_v<float> * p); }

inline float triangle(float p) { return 1.0f - 4.0f * std::fabs(p - 0.5f); }

inline float saw(float p, float d) { return 2.0f * p - 1.0f - blep(p, d); }

inline float square(float p, float d) {
  float q = p + 0.5f;
  if (q >= 1.0f) q -= 1.0f;
  return (p < 0.5f ? 1.0f : -1.0f) + blep(p, d) - blep(q, d);
}

inline float sample(Wave wave, float p, float d) {
  switch (wave) {
    case Wave::Sine:
      return sine(p);
    case Wave::Triangle:
      return triangle(p);
    case Wave::Saw:
      return saw(p, d);
    case Wave::Square:
      return square(p, d);
  }
  return 0.0f;
}

}  // namespace native_engine::synth::waves
