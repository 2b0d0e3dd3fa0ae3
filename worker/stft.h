#pragma once
// Centred short-time Fourier transform with a periodic Hann window, one channel at a time.

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace harmalux_ml::stft {

// frames x bins complex values, frame-major: frame f, bin k at f * bins + k.
struct Spectrogram {
  std::vector<std::complex<float>> values;
  std::uint32_t bins = 0;
  std::uint32_t frames = 0;
};

// The signal read at start .. end - 1, each index mirrored into it without repeating the edge sample.
std::vector<float> reflect_pad(std::span<const float> signal, std::int64_t start, std::int64_t end);
// The same into `out`, whose memory is kept for the next call.
void reflect_pad(std::span<const float> signal, std::int64_t start, std::int64_t end, std::vector<float>& out);

class Stft {
 public:
  Stft(std::uint32_t n_fft, std::uint32_t hop, bool normalized);

  // signal must not be empty.
  Spectrogram forward(std::span<const float> signal) const;
  // The same into `out`, whose memory is kept when it is large enough.
  void forward(std::span<const float> signal, Spectrogram& out) const;
  // spectrogram must have n_fft / 2 + 1 bins and at least one frame.
  std::vector<float> inverse(const Spectrogram& spectrogram, std::size_t length) const;
  // The same into all of `out`.
  void inverse(const Spectrogram& spectrogram, std::span<float> out) const;

  std::span<const float> window() const { return window_; }

 private:
  struct Plans;
  std::uint32_t n_fft_;
  std::uint32_t hop_;
  bool normalized_;
  std::vector<float> window_;
  std::shared_ptr<const Plans> plans_;
};

}  // namespace harmalux_ml::stft
