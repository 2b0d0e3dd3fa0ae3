#pragma once
// Small per-sample helpers the insert kinds share.

#include <cmath>
#include <numbers>

namespace native_engine::effects {

inline constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;

// mix 0 returns the dry value exactly (cos 0 = 1, sin 0 = 0).
inline float equal_power_mix(float dry, float wet, float mix) {
  const float theta = std::fmin(std::fmax(mix, 0.0f), 1.0f) * (std::numbers::pi_v<float> / 2);
  return dry * std::cos(theta) + wet * std::sin(theta);
}

inline float advance_phase(float phase, float rate_hz, float sample_rate) {
  const float next = phase + rate_hz / sample_rate;
  return next - std::floor(next);
}

}  // namespace native_engine::effects
