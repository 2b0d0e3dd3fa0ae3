#pragma once
// Freeverb-style stereo reverb: eight parallel combs and four serial all-passes per side.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace timbrel {

class CombFilter {
 public:
  explicit CombFilter(std::size_t length) : buffer_(length, 0.0f) {}
  // Adds the comb's response to the input into output.
  void process(std::span<const float> input, std::span<float> output);
  // Adds the responses of all the combs into output, sample by sample in the combs' order, as
  // process() comb after comb would; their chains run side by side.
  static void process_all(std::span<CombFilter> combs, std::span<const float> input, std::span<float> output);
  void set_feedback(float value) { feedback_ = value; }
  void set_damp(float value) {
    damp1_ = value;
    damp2_ = 1.0f - value;
  }
  std::size_t length() const { return buffer_.size(); }

 private:
  template <std::size_t N>
  static void process_group(CombFilter* combs, const float* input, float* output, std::size_t n);

  std::vector<float> buffer_;
  std::size_t position_ = 0;
  float filter_store_ = 0;
  float feedback_ = 0.84f;
  float damp1_ = 0.2f, damp2_ = 0.8f;
};

class AllPassFilter {
 public:
  explicit AllPassFilter(std::size_t length) : buffer_(length, 0.0f) {}
  void process(std::span<float> block);
  std::size_t length() const { return buffer_.size(); }

 private:
  std::vector<float> buffer_;
  std::size_t position_ = 0;
  float feedback_ = 0.5f;
};

class Reverb {
 public:
  explicit Reverb(int sample_rate);
  // Overwrites both outputs with the response to the mono input.
  void process(std::span<const float> input, std::span<float> left, std::span<float> right);
  float input_gain() const { return input_gain_; }

  const std::vector<CombFilter>& combs_left() const { return combs_left_; }
  const std::vector<CombFilter>& combs_right() const { return combs_right_; }
  const std::vector<AllPassFilter>& all_passes_left() const { return all_passes_left_; }
  const std::vector<AllPassFilter>& all_passes_right() const { return all_passes_right_; }

 private:
  std::vector<CombFilter> combs_left_, combs_right_;
  std::vector<AllPassFilter> all_passes_left_, all_passes_right_;
  float input_gain_ = 0.015f;
  float room_size_ = 0.84f, room_size1_ = 0.84f;
  float damp_ = 0.2f, damp1_ = 0.2f;
  float wet_ = 1.0f, wet1_ = 1.0f, wet2_ = 0.0f, width_ = 1.0f;
};

}  // namespace timbrel
