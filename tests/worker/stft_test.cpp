/*
 * Checks the short-time Fourier transform against values that can be worked out by hand and
 * against its own inverse. Signals come from a seeded generator, go through forward to a frames by
 * bins array of complex values, and return through inverse, which is told how many samples to
 * give.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "worker/stft.h"

namespace harmalux_ml::stft {
namespace {

// A linear congruential generator, so a seed gives the same signal on each run. The top 24 bits of
// the state fit a float exactly, and the result lies from -0.5 up to, but not including, 0.5.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::vector<float> out(n);
  std::uint32_t state = seed;
  for (auto& x : out) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return out;
}

TEST(Stft, PeriodicHannWindow) {
  const Stft stft(2048, 441, false);
  const auto w = stft.window();
  // A periodic window divides by 2048, not 2047, so its peak falls exactly on sample 1024 and only
  // sample 0 is zero.
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1024], 1.0f);
  for (std::size_t i = 1; i <= 1023; ++i) EXPECT_NEAR(w[2048 - i], w[i], 1e-6f) << i;
}

TEST(Stft, ReflectPad) {
  const std::vector<float> signal = {0, 1, 2, 3};
  // The arguments are a start and an end position, end excluded. Positions -2 and -1 mirror to 2
  // and 1, and 4 and 5 to 2 and 1; the border sample is not doubled.
  EXPECT_EQ(reflect_pad(signal, -2, 6), (std::vector<float>{2, 1, 0, 1, 2, 3, 2, 1}));
  // Far outside, the mirror pattern repeats with period 2n - 2.
  EXPECT_EQ(reflect_pad(signal, -9, -5), (std::vector<float>{3, 2, 1, 0}));
  // With one sample the period 2n - 2 would be 0, so the sample is repeated instead.
  EXPECT_EQ(reflect_pad(std::vector<float>{7}, -3, 2), (std::vector<float>{7, 7, 7, 7, 7}));
  EXPECT_TRUE(reflect_pad(signal, 3, 3).empty());
  EXPECT_TRUE(reflect_pad(signal, 5, 2).empty());
}

TEST(Stft, ForwardShapesAndScale) {
  const auto mel = Stft(2048, 441, false).forward(noise(352800, 1));
  // Frames are centred on multiples of the hop, both ends included: 352800 / 441 + 1 = 801.
  EXPECT_EQ(mel.frames, 801u);
  EXPECT_EQ(mel.bins, 1025u);
  EXPECT_EQ(mel.values.size(), 801u * 1025u);

  const auto demucs = Stft(4096, 1024, true).forward(std::vector<float>(347136, 1.0f));
  EXPECT_EQ(demucs.frames, 340u);
  EXPECT_EQ(demucs.bins, 2049u);
  for (std::uint32_t f = 0; f < demucs.frames; ++f) {
    // Bin 0 of a constant 1 is the sum of the window, 2048, and normalising divides by the square
    // root of 4096: 2048 / 64 = 32. Reflection keeps a constant constant, so the border frames
    // agree.
    EXPECT_NEAR(demucs.values[std::size_t{f} * demucs.bins].real(), 32.0f, 1e-2f) << f;
  }
}

TEST(Stft, InverseOfForwardGivesTheSignalBack) {
  struct Case {
    std::uint32_t n_fft;
    std::uint32_t hop;
    bool normalized;
    std::size_t length;
  };
  // The length 5000 is no multiple of its hop, so samples follow the last frame's centre.
  const std::vector<Case> cases = {{2048, 441, false, 352800}, {4096, 1024, true, 347136}, {2048, 441, false, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_fft);
    const Stft stft(c.n_fft, c.hop, c.normalized);
    const auto x = noise(c.length, c.n_fft);
    const auto y = stft.inverse(stft.forward(x), x.size());
    ASSERT_EQ(y.size(), x.size());
    float worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::fmax(worst, std::fabs(y[i] - x[i]));
    EXPECT_LT(worst, 1e-5f);
  }
}

TEST(Stft, InverseBeyondTheOverlapAddGivesZeros) {
  const Stft stft(2048, 441, false);
  const auto x = noise(4410, 3);
  const auto spectrogram = stft.forward(x);
  // 4410 samples give 11 frames, which overlap-add to 6458 samples. The inverse drops the first
  // 1024, half a window, so the last 1024 requested have no data behind them.
  const std::size_t total = 2048 + 441 * (spectrogram.frames - 1);
  const auto y = stft.inverse(spectrogram, total);
  for (std::size_t i = total - 1024; i < total; ++i) EXPECT_EQ(y[i], 0.0f) << i;
}

TEST(Stft, InverseIgnoresImaginaryPartsOfTheEdgeBins) {
  const Stft stft(2048, 441, false);
  auto spectrogram = stft.forward(noise(8000, 4));
  const auto clean = stft.inverse(spectrogram, 8000);
  for (std::uint32_t f = 0; f < spectrogram.frames; ++f) {
    auto* row = spectrogram.values.data() + std::size_t{f} * spectrogram.bins;
    // A real signal has real values in bin 0 and in the last bin, so whatever stands in their
    // imaginary parts must not change the result, not even by rounding.
    row[0].imag(123.0f);
    row[spectrogram.bins - 1].imag(-45.0f);
  }
  EXPECT_EQ(stft.inverse(spectrogram, 8000), clean);
}

}  // namespace
}  // namespace harmalux_ml::stft
