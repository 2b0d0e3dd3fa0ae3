#pragma once
// A delayed triangle low-frequency oscillator, evaluated once per block.

#include <cstddef>
#include <cstdint>

namespace timbrel {

class Lfo {
 public:
  Lfo(int sample_rate, std::size_t block_size) : sample_rate_(sample_rate), block_size_(block_size) {}

  void start(double delay, double frequency);
  void process();
  float value() const { return value_; }

 private:
  int sample_rate_;
  std::size_t block_size_;
  bool active_ = false;
  double delay_ = 0;
  double period_ = 0;
  std::uint64_t processed_samples_ = 0;
  float value_ = 0;
};

}  // namespace timbrel
