#pragma once
// Second-order sections: the equaliser's coefficients and the stereo section that runs them.

#include "engine/dsp/filter_kind.h"

namespace native_engine::dsp {

// Already divided by a0.
struct BiquadCoefficients {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// The Web Audio reading of the cookbook: q is a resonance in dB for lowpass and highpass, a plain Q
// for bandpass, peaking, notch and allpass; the shelves ignore it (slope 1).
BiquadCoefficients biquad_coefficients(FilterKind kind, float frequency, float q, float gain_db,
                                       float rate);

struct SectionState {
  float z1 = 0.0f;
  float z2 = 0.0f;
};

// One sample through a section, transposed direct form II, for one float or several side by
// side (each lane then gets the bits a float would), with coefficients of floats or, for sections
// of their own in each lane, of vectors.
template <class C, class T>
T section_step(const C& c, T x, T& z1, T& z2) {
  const T y = c.b0 * x + z1;
  z1 = c.b1 * x - c.a1 * y + z2;
  z2 = c.b2 * x - c.a2 * y;
  return y;
}

inline float section_step(const BiquadCoefficients& c, float x, SectionState& state) {
  return section_step(c, x, state.z1, state.z2);
}

// A new section passes its input unchanged.
struct Biquad {
  SectionState left;
  SectionState right;
  BiquadCoefficients coefficients;

  float step(float x, SectionState& state) const { return section_step(coefficients, x, state); }
  float step_left(float x) { return step(x, left); }
  float step_right(float x) { return step(x, right); }
};

}  // namespace native_engine::dsp
