#pragma once
// Oscillator shapes for phase p in [0, 1) advancing by d cycles per sample, for one float or four
// side by side (one voice in each lane, each lane computing what the float would). Saw and square
// correct their jumps with a two-sample polynomial step so that high notes do not alias audibly.

#include <numbers>

#include "engine/dsp/float4.h"
#include "engine/synth/presets.h"

namespace native_engine::synth::waves {

using dsp::abs_of;
using dsp::copysign_of;
using dsp::if_greater;
using dsp::if_less;
using dsp::splat;

// Whether t is within d of a jump at 0 (mod 1) in some lane.
inline bool near_jump(float t, float d) { return std::isless(t, d) || std::isgreater(t, 1.0f - d); }
inline bool near_jump(dsp::Float4 t, dsp::Float4 d) { return dsp::any((t < d) | (t > 1.0f - d)); }

// The band-limited step's residual around a jump at t = 0 (mod 1). The waves use selects on quiet
// comparisons rather than branches, which keeps jumps out of the per-sample loops; only the
// divisions, the slowest part, wait for a phase near a jump, rare at all but the highest notes.
template <class T>
T blep(T t, T d) {
  if (!near_jump(t, d)) return splat<T>(0.0f);
  const T u_after = t / d;
  const T u_before = (t - 1.0f) / d;
  const T after = 2.0f * u_after - u_after * u_after - 1.0f;
  const T before = u_before * u_before + 2.0f * u_before + 1.0f;
  return if_less(t, d, after, if_greater(t, 1.0f - d, before, splat<T>(0.0f)));
}

// sin(2πp) to within a few units in the last place: a library sine per voice and oscillator costs
// more than all the rest of a voice's sample.
template <class T>
T sine(T p) {
  const T x = p - 0.5f;  // sin(2πp) = -sin(2πx), x in [-0.5, 0.5)
  const T a = abs_of(x);
  const T t = 2.0f * std::numbers::pi_v<float> * (0.25f - abs_of(a - 0.25f));  // in [0, π/2]
  const T t2 = t * t;
  // Taylor series to t^11: its error at π/2 is below 6e-8.
  const T s =
      t * (1.0f + t2 * (-1.0f / 6 + t2 * (1.0f / 120 + t2 * (-1.0f / 5040 + t2 * (1.0f / 362880 + t2 * (-1.0f / 39916800))))));
  return copysign_of(s, -x);
}

template <class T>
T triangle(T p) {
  return 1.0f - 4.0f * abs_of(p - 0.5f);
}

template <class T>
T saw(T p, T d) {
  return 2.0f * p - 1.0f - blep(p, d);
}

template <class T>
T square(T p, T d) {
  const T q = p + 0.5f;  // in [0.5, 1.5), where less 1 from 1 on is less its floor
  const T q_phase = if_less(q, splat<T>(1.0f), q, q - 1.0f);
  return if_less(p, splat<T>(0.5f), splat<T>(1.0f), splat<T>(-1.0f)) + blep(p, d) - blep(q_phase, d);
}

template <Wave W, class T>
T sample(T p, T d) {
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
