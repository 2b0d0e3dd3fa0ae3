#pragma once
// A one-pole glide towards a target, for parameters changed while audio runs.

#include <cmath>

namespace native_engine::dsp {

struct Smoother {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 0.0f;

  // Time constant in seconds; inserts glide with 20 ms.
  static Smoother settled(float value, float rate, float seconds = 0.02f) {
    return {value, value, std::exp(-1.0f / (seconds * rate))};
  }

  float step() {
    current = (current - target) * coefficient + target;
    return current;
  }
};

}  // namespace native_engine::dsp
