#pragma once
// A fractional delay line; its buffer is sized once, when it is made.

#include <cmath>
#include <cstddef>
#include <vector>

namespace native_engine::dsp {

class DelayLine {
 public:
  // length >= 2; shorter lines are lengthened to 2 so every read stays inside.
  explicit DelayLine(std::size_t length) : buffer_(length < 2 ? 2 : length, 0.0f) {}

  std::size_t length() const { return buffer_.size(); }

  void write(float x) {
    position_ = position_ + 1 == buffer_.size() ? 0 : position_ + 1;
    buffer_[position_] = x;
  }

  // delay 0 is the sample written last; linear interpolation towards the older neighbour. Delays
  // outside [0, length - 2] (and NaN) are clamped here as well, so no read leaves the buffer.
  float read(float delay) const { return read(tap(delay)); }

  // A delay split once into whole samples and a fraction, for many reads at the same delay.
  struct Tap {
    std::size_t whole;
    float fraction;
  };
  Tap tap(float delay) const {
    const std::size_t n = buffer_.size();
    const float d = std::fmin(std::fmax(delay, 0.0f), static_cast<float>(n - 2));
    auto i = static_cast<std::size_t>(d);
    if (i > n - 2) i = n - 2;
    return {i, d - static_cast<float>(i)};
  }
  float read(Tap tap) const {
    const float a = buffer_[back(tap.whole)];
    const float b = buffer_[back(tap.whole + 1)];
    return a + (b - a) * tap.fraction;
  }

 private:
  std::size_t back(std::size_t steps) const {
    return position_ >= steps ? position_ - steps : position_ + buffer_.size() - steps;
  }

  std::vector<float> buffer_;
  std::size_t position_ = 0;
};

}  // namespace native_engine::dsp
