/*
 * Synthesises a stereo reverb tail from a fixed noise sequence: the sizes are worked out first,
 * then each channel is filled after its pre-delay. One generator runs on from left to right, so
 * the channels differ while the result stays repeatable.
 */
#include "engine/dsp/reverb_impulse.h"

#include <cmath>
#include <cstddef>

#include "base/numeric.h"

namespace native_engine::dsp {
namespace {

class Noise {
 public:
  float next() {
    if (started_) state_ = state_ * 1664525u + 1013904223u;
    started_ = true;
    return static_cast<float>(2.0 * (static_cast<double>(state_) / 4294967295.0) - 1.0);
  }

 private:
  std::uint32_t state_ = 0xE493FC5Cu;
  bool started_ = false;
};

void fill_channel(std::vector<float>& out, std::size_t pre, std::size_t t, float k, float rate,
                  float decay, Noise& noise) {
  float y = 0.0f;
  for (std::size_t j = 0; j < t; ++j) {
    y = y + (noise.next() - y) * k;
    // Halfway through the decay this is 0.5^2.2, about 0.22.
    const float e = std::pow(std::fmax(0.0f, 1.0f - (static_cast<float>(j) / rate) / decay), 2.2f);
    out[pre + j] = e * y;
  }
}

}  // namespace

StereoImpulse reverb_impulse(std::uint32_t rate, float decay_seconds, float pre_delay_ms,
                             float damping) {
  const auto fs = static_cast<float>(rate);
  const auto pre = harmalux::saturating_cast<std::size_t>(std::round(pre_delay_ms / 1000.0f * fs));
  const auto t = harmalux::saturating_cast<std::size_t>(std::round(decay_seconds * fs));
  // Saturates because a wrapped sum would give a buffer shorter than fill_channel() writes.
  const std::size_t sum = pre > SIZE_MAX - t ? SIZE_MAX : pre + t;
  const std::size_t length = sum < 1 ? 1 : sum;
  // Damping 0 gives k = 0.8 and damping 1 gives 0.02, a much duller tail.
  const float k = 1.0f - (0.2f + 0.78f * std::fmin(std::fmax(damping, 0.0f), 1.0f));

  StereoImpulse impulse{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};
  Noise noise;
  fill_channel(impulse.left, pre, t, k, fs, decay_seconds, noise);
  fill_channel(impulse.right, pre, t, k, fs, decay_seconds, noise);
  return impulse;
}

}  // namespace native_engine::dsp
