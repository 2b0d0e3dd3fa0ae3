#pragma once
// Stereo chorus: a modulated delay line per side, the right a quarter period ahead.

#include <cstddef>
#include <span>
#include <vector>

namespace timbrel {

class Chorus {
 public:
  Chorus(int sample_rate, double delay, double depth, double frequency);
  // Overwrites the outputs with the delayed signal.
  void process(std::span<const float> input_left, std::span<const float> input_right,
               std::span<float> output_left, std::span<float> output_right);

  std::size_t line_length() const { return buffer_left_.size(); }
  std::size_t table_length() const { return delay_table_.size(); }

 private:
  float read(const std::vector<float>& line, std::size_t& table_position) const;

  std::vector<float> buffer_left_, buffer_right_;
  std::vector<float> delay_table_;
  std::size_t buffer_position_ = 0;
  std::size_t table_position_left_ = 0;
  std::size_t table_position_right_;
};

}  // namespace timbrel
