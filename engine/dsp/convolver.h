#pragma once
// Partitioned FFT convolution of a stereo signal with a stereo impulse, in runs of any length, with
// exactly one block (256 samples) of latency. The head of the impulse is cut into 256-sample
// partitions; later parts into larger ones, which cost far less per sample and have a block more
// to be computed in. Everything is allocated and planned in the constructor; stepping never
// allocates, locks or calls the system.

#include <cstddef>
#include <memory>
#include <span>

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

  // The impulse's length in 256-sample blocks (at least 1).
  std::size_t partitions() const;

  // Replaces each input pair with its output pair (from the previous block); how the signal is
  // cut into calls changes nothing in the output.
  void process(std::span<float> left, std::span<float> right);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace native_engine::dsp
