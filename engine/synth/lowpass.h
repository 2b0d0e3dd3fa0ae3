#pragma once
// Resonant low-pass coefficients in the audio-EQ cookbook form, normalised by a0.

namespace native_engine::synth {

struct LowpassCoefficients {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// cutoff in Hz (kept within 10 Hz and 0.45 * rate), q linear.
LowpassCoefficients lowpass(float cutoff, float q, float rate);

}  // namespace native_engine::synth
