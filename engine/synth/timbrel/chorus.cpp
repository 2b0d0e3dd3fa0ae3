/*
 * Delays each side by an amount that swings along a sine. The constructor precomputes one period
 * of delays, in samples; for each output sample, read takes the next delay and interpolates in the
 * ring buffer, then process stores the input. Both sides share the write position but step through
 * the table separately.
 */
#include "engine/synth/timbrel/chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace timbrel {

// The line holds the longest delay plus two slots, so a read position needs one wrap at most:
// 0.002 s and 0.0019 s at 44100 Hz make 171.99 samples, hence 173 slots.
Chorus::Chorus(int sample_rate, double delay, double depth, double frequency)
    : buffer_left_(static_cast<std::size_t>((delay + depth) * sample_rate) + 2, 0.0f),
      buffer_right_(buffer_left_.size(), 0.0f),
      delay_table_(std::max<std::size_t>(1, static_cast<std::size_t>(std::round(sample_rate / frequency)))) {
  for (std::size_t i = 0; i < delay_table_.size(); ++i)
    delay_table_[i] = static_cast<float>(
        sample_rate * (delay + depth * std::sin(2 * std::numbers::pi * static_cast<double>(i) /
                                                static_cast<double>(delay_table_.size()))));
  table_position_right_ = delay_table_.size() / 4;
}

// At write position 10 with a delay of 2.25 the read point is 7.75, which mixes a quarter of
// sample 7 with three quarters of sample 8.
float Chorus::read(const std::vector<float>& line, std::size_t& table_position) const {
  auto length = line.size();
  double p = static_cast<double>(buffer_position_) - delay_table_[table_position];
  if (p < 0) p += static_cast<double>(length);
  auto i1 = static_cast<std::size_t>(p);
  auto i2 = i1 + 1 == length ? 0 : i1 + 1;
  float x1 = line[i1], x2 = line[i2];
  if (++table_position == delay_table_.size()) table_position = 0;
  return x1 + (x2 - x1) * static_cast<float>(p - static_cast<double>(i1));
}

void Chorus::process(std::span<const float> input_left, std::span<const float> input_right,
                     std::span<float> output_left, std::span<float> output_right) {
  auto n = std::min({input_left.size(), input_right.size(), output_left.size(), output_right.size()});
  for (std::size_t t = 0; t < n; ++t) {
    // Reading comes before writing, while the slot at the write position still holds the oldest
    // sample.
    output_left[t] = read(buffer_left_, table_position_left_);
    output_right[t] = read(buffer_right_, table_position_right_);
    buffer_left_[buffer_position_] = input_left[t];
    buffer_right_[buffer_position_] = input_right[t];
    if (++buffer_position_ == buffer_left_.size()) buffer_position_ = 0;
  }
}

}  // namespace timbrel
