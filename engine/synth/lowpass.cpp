#include "engine/synth/lowpass.h"

#include <cmath>
#include <numbers>

namespace native_engine::synth {

LowpassCoefficients lowpass(float cutoff, float q, float rate) {
  // fmax then fmin, as selects (the library calls are not inlined): the upper bound wins should a
  // tiny rate put it under 10 Hz, a NaN cutoff gives 10 Hz and a NaN bound is ignored.
  const float low = std::isgreater(cutoff, 10.0f) ? cutoff : 10.0f;
  const float high = 0.45f * rate;
  const float fc = std::isless(high, low) ? high : low;
  const float w = 2.0f * std::numbers::pi_v<float> * fc / rate;
  const float cos_w = std::cos(w);
  const float alpha = std::sin(w) / (2.0f * q);
  const float a0 = 1.0f + alpha;
  const float b0 = (1.0f - cos_w) / 2.0f / a0;
  return {b0, (1.0f - cos_w) / a0, b0, -2.0f * cos_w / a0, (1.0f - alpha) / a0};
}

}  // namespace native_engine::synth
