#pragma once
// A fractional delay line; its buffer is sized once, when it is made.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace native_engine::dsp {

class DelayLine {
 public:
  static constexpr std::size_t MAX_BLOCK = 256;  // the most delay() gathers at once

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

  // Each sample of io in turn written, then replaced by read(tap). A block no longer than the
  // delay reads only samples written before it, which are all still in the line: they are
  // gathered first, so that the interpolation runs as one loop.
  void delay(std::span<float> io, Tap tap) {
    const std::size_t n = io.size();
    if (n > tap.whole || n > MAX_BLOCK) {
      for (float& x : io) {
        write(x);
        x = read(tap);
      }
      return;
    }
    // old[k] is the sample read as b for io[k] and as a for io[k - 1]: the line from
    // tap.whole + 1 samples before the first read onwards.
    std::array<float, MAX_BLOCK + 1> old;
    const std::size_t size = buffer_.size();
    std::size_t from = (position_ + size - tap.whole) % size;
    for (std::size_t k = 0; k <= n;) {
      const std::size_t run = std::min(n + 1 - k, size - from);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(from), run, old.begin() + static_cast<std::ptrdiff_t>(k));
      k += run;
      from = 0;
    }
    write_all(io);
    for (std::size_t k = 0; k < n; ++k) io[k] = old[k + 1] + (old[k] - old[k + 1]) * tap.fraction;
  }

 private:
  // As write() for each sample in turn (fewer than length() of them), copied in at most two runs.
  void write_all(std::span<const float> io) {
    const std::size_t size = buffer_.size();
    std::size_t at = position_ + 1 == size ? 0 : position_ + 1;
    for (std::size_t k = 0; k < io.size();) {
      const std::size_t run = std::min(io.size() - k, size - at);
      std::copy_n(io.begin() + static_cast<std::ptrdiff_t>(k), run, buffer_.begin() + static_cast<std::ptrdiff_t>(at));
      k += run;
      at = 0;
    }
    position_ = (position_ + io.size()) % size;
  }

  std::size_t back(std::size_t steps) const {
    return position_ >= steps ? position_ - steps : position_ + buffer_.size() - steps;
  }

  std::vector<float> buffer_;
  std::size_t position_ = 0;
};

}  // namespace native_engine::dsp
