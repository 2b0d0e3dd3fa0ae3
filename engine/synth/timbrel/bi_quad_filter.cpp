#include "engine/synth/timbrel/bi_quad_filter.h"

#include <cmath>
#include <numbers>

namespace timbrel {

void BiQuadFilter::set_low_pass_filter(float cutoff, float resonance) {
  active_ = cutoff < 0.499f * static_cast<float>(sample_rate_);
  if (!active_) return;
  float q = resonance - 0.29289323f / (1.0f + 6.0f * (resonance - 1.0f));
  float w = 2.0f * std::numbers::pi_v<float> * cutoff / static_cast<float>(sample_rate_);
  float cosw = std::cos(w);
  float alpha = std::sin(w) / (2.0f * q);
  float b0 = (1.0f - cosw) / 2.0f;
  float b1 = 1.0f - cosw;
  float d = 1.0f + alpha;
  a0_ = b0 / d;
  a1_ = b1 / d;
  a2_ = b0 / d;
  a3_ = -2.0f * cosw / d;
  a4_ = (1.0f - alpha) / d;
}

void BiQuadFilter::process(std::span<float> block) {
  if (block.empty()) return;
  if (!active_) {
    x1_ = y1_ = block.back();
    if (block.size() >= 2) x2_ = y2_ = block[block.size() - 2];
    return;
  }
  // Locals, so the state stays in registers instead of being stored through every sample.
  const float a0 = a0_, a1 = a1_, a2 = a2_, a3 = a3_, a4 = a4_;
  float x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
  for (auto& sample : block) {
    float x = sample;
    // The previous output enters last, keeping the recursive chain to one multiply and one add.
    float y = (a0 * x + a1 * x1 + a2 * x2 - a4 * y2) - a3 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sample = y;
  }
  x1_ = x1;
  x2_ = x2;
  y1_ = y1;
  y2_ = y2;
}

}  // namespace timbrel
