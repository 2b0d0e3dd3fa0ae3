#pragma once
// Uniformly partitioned FFT convolution of a stereo signal with a stereo impulse, one sample at a
// time, with exactly one block (256 samples) of latency. Everything is allocated and planned in the
// constructor; stepping never allocates, locks or calls the system.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace native_engine::dsp {

class Convolver {
 public:
  static constexpr std::size_t block_size = 256;
  static constexpr std::size_t fft_size = 512;

  // The output is the input convolved with gain × impulse, per channel. Never call from the audio
  // thread: it allocates and plans transforms.
  Convolver(std::span<const float> left, std::span<const float> right, float gain);
  ~Convolver();
  Convolver(Convolver&&) noexcept;
  Convolver& operator=(Convolver&&) noexcept;
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;

  std::size_t partitions() const;

  // One input pair in, one output pair out (from the previous block).
  std::pair<float, float> step(float left, float right);

  // The two halves of the work that step triggers: the block boundary, and the older partitions'
  // share spread over the samples in between.
  void run_block();
  void accumulate_older(std::size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace native_engine::dsp
