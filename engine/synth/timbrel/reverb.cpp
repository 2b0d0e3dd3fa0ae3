#include "engine/synth/timbrel/reverb.h"

#include <algorithm>
#include <cmath>

namespace timbrel {

namespace {

constexpr std::array<int, 8> comb_tunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> all_pass_tunings{556, 441, 341, 225};
constexpr int stereo_spread = 23;

float flushed(float v) { return std::fabs(v) < 1e-6f ? 0.0f : v; }

std::size_t scaled(int tuning, int sample_rate) {
  return static_cast<std::size_t>(std::round(static_cast<double>(tuning) * sample_rate / 44100.0));
}

}  // namespace

void CombFilter::process(std::span<const float> input, std::span<float> output) {
  auto n = std::min(input.size(), output.size());
  for (std::size_t t = 0; t < n; ++t) {
    float out = flushed(buffer_[position_]);
    filter_store_ = flushed(out * damp2_ + filter_store_ * damp1_);
    buffer_[position_] = input[t] + filter_store_ * feedback_;
    output[t] += out;
    if (++position_ == buffer_.size()) position_ = 0;
  }
}

void AllPassFilter::process(std::span<float> block) {
  for (auto& sample : block) {
    float x = sample;
    float b = flushed(buffer_[position_]);
    sample = b - x;
    buffer_[position_] = x + b * feedback_;
    if (++position_ == buffer_.size()) position_ = 0;
  }
}

Reverb::Reverb(int sample_rate) {
  for (int tuning : comb_tunings) {
    combs_left_.emplace_back(scaled(tuning, sample_rate));
    combs_right_.emplace_back(scaled(tuning + stereo_spread, sample_rate));
  }
  for (int tuning : all_pass_tunings) {
    all_passes_left_.emplace_back(scaled(tuning, sample_rate));
    all_passes_right_.emplace_back(scaled(tuning + stereo_spread, sample_rate));
  }
  for (auto* side : {&combs_left_, &combs_right_})
    for (auto& comb : *side) {
      comb.set_feedback(room_size1_);
      comb.set_damp(damp1_);
    }
}

void Reverb::process(std::span<const float> input, std::span<float> left, std::span<float> right) {
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  for (auto& comb : combs_left_) comb.process(input, left);
  for (auto& all_pass : all_passes_left_) all_pass.process(left);
  for (auto& comb : combs_right_) comb.process(input, right);
  for (auto& all_pass : all_passes_right_) all_pass.process(right);
  if (wet2_ > 0.001f || 1.0f - wet1_ > 0.001f) {
    auto n = std::min(left.size(), right.size());
    for (std::size_t t = 0; t < n; ++t) {
      float l = left[t], r = right[t];
      left[t] = l * wet1_ + r * wet2_;
      right[t] = r * wet1_ + l * wet2_;
    }
  }
}

}  // namespace timbrel
