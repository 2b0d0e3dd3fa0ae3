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
  for (auto& sample : block) {
    float x = sample;
    float y = a0_ * x + a1_ * x1_ + a2_ * x2_ - a3_ * y1_ - a4_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    sample = y;
  }
}

}  // namespace timbrel
