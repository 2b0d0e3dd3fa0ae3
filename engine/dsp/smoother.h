#pragma once
// A one-pole glide towards a target, for parameters changed while audio runs.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

// Calls apply(k, value) for the frames k in [from, to), stepping the smoother once per frame. A
// settled smoother's step gives its target and leaves it as it was, so then the loop runs on a
// constant, free of the glide's chain from frame to frame, and vectorises. A glide often ends a
// rounding step short of its target, where each step gives the same value again: from the step
// that first does, the rest of the frames run on that constant too.
template <class Apply>
void glide(Smoother& smoother, std::size_t from, std::size_t to, Apply&& apply) {
  Smoother s = smoother;  // a local copy, which the compiler keeps in registers
  if (s.current == s.target && std::isfinite(s.target)) {
    for (std::size_t k = from; k < to; ++k) apply(k, s.target);
    return;
  }
  for (std::size_t k = from; k < to; ++k) {
    const auto before = std::bit_cast<std::uint32_t>(s.current);
    const float value = s.step();
    if (std::bit_cast<std::uint32_t>(value) == before) {
      for (; k < to; ++k) apply(k, value);
      break;
    }
    apply(k, value);
  }
  smoother = s;
}

}  // namespace native_engine::dsp
