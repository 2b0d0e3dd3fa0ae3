#pragma once
// The reverb's impulse response: low-passed noise under a decaying envelope, after a pre-delay.

#include <cstdint>
#include <vector>

namespace native_engine::dsp {

struct StereoImpulse {
  std::vector<float> left;
  std::vector<float> right;
};

// Deterministic: the same rate and settings always give the same impulse. Both channels have
// the same length, at least 1.
StereoImpulse reverb_impulse(std::uint32_t rate, float decay_seconds, float pre_delay_ms,
                             float damping);

}  // namespace native_engine::dsp
