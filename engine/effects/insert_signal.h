#pragma once
// Small per-sample helpers the insert kinds share.

#include <cmath>
#include <limits>
#include <numbers>

namespace native_engine::effects {

inline constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;

// The weights of an equal-power mix, worked out again only when the mix moves.
struct PowerMix {
  float mix = std::numeric_limits<float>::quiet_NaN();
  float dry = 1;
  float wet = 0;

  void set(float m) {
    if (m == mix) return;
    mix = m;
    const float theta = std::fmin(std::fmax(m, 0.0f), 1.0f) * (std::numbers::pi_v<float> / 2);
    dry = std::cos(theta);
    wet = std::sin(theta);
  }
  float apply(float dry_value, float wet_value) const { return dry_value * dry + wet_value * wet; }
};

// mix 0 returns the dry value exactly (cos 0 = 1, sin 0 = 0).
inline float equal_power_mix(float dry, float wet, float mix) {
  PowerMix weights;
  weights.set(mix);
  return weights.apply(dry, wet);
}

inline float advance_phase(float phase, float rate_hz, float sample_rate) {
  const float next = phase + rate_hz / sample_rate;
  return next - std::floor(next);
}

}  // namespace native_engine::effects
