// Demucs: segments of 7.8 s seen as samples and as a spectrogram; each stem is the waveform
// branch plus the spectrogram branch turned back into samples, blended with triangular weights.

#include <algorithm>

#include <fmt/format.h>

#include "worker/models.h"
#include "worker/stft.h"

namespace harmalux_ml::models {
namespace {

constexpr std::uint32_t n_fft = 4096;
constexpr std::uint32_t hop = 1024;
// 7.8 s at 44100 Hz. The stride is three quarters of it, so neighbouring segments share 85995
// samples, and half is the peak of the triangle.
constexpr std::size_t segment = 343980;
constexpr std::size_t stride = 257985;
constexpr std::size_t half = 171990;
// 343980 samples need 336 hops of 1024, rounded up (344064 samples). With spec_pad on both sides
// that makes 347136 samples, or 339 hops.
constexpr std::size_t spec_frames = 336;
constexpr std::size_t spec_bins = 2048;
constexpr std::int64_t spec_pad = 1536;
constexpr std::size_t padded_length = spec_frames * hop + 2 * spec_pad;  // 347136
constexpr std::size_t plane = spec_bins * spec_frames;
// Four planes for each stem: left real, left imaginary, right real, right imaginary. A wave_block
// is the left samples followed by the right ones.
constexpr std::size_t spec_block = 4 * plane;
constexpr std::size_t wave_block = 2 * segment;

// Rises from 1/171990 to 1 in the first half and falls back to 1/171990 in the second. It never
// reaches 0, which the division at the end of demucs() relies on.
std::vector<float> triangle() {
  std::vector<float> w(segment);
  for (std::size_t i = 0; i < half; ++i) w[i] = static_cast<float>(i + 1) / 171990.0f;
  for (std::size_t i = half; i < segment; ++i) w[i] = static_cast<float>(segment - i) / 171990.0f;
  return w;
}

}  // namespace

// `right` must hold at least as many samples as `left`, whose length sets that of the stems. An
// empty optional means that progress asked to stop. Empty input runs no segment and gives empty
// stems.
Separation demucs(Network& network, std::span<const float> left, std::span<const float> right, std::size_t stems,
                  Progress& progress) {
  const stft::Stft stft(n_fft, hop, true);
  const std::vector<float> w = triangle();
  const std::size_t n = left.size();
  const std::array<std::span<const float>, 2> input = {left, right};
  std::vector<audio::Stereo> result(stems);
  for (auto& stem : result) {
    stem.left.assign(n, 0.0f);
    stem.right.assign(n, 0.0f);
  }
  std::vector<float> weight_sum(n, 0.0f);
  // Rounded up, so the last partial stride gets a segment: 600000 samples give 3, starting at 0,
  // 257985 and 515970.
  const std::size_t count = (n + stride - 1) / stride;

  // One pair of tensors and one set of transform buffers for every segment. The spectrogram rows
  // the network does not give (two frames at each end, the top bin) stay zero throughout.
  std::array<Tensor, 2> inputs = {Tensor{"mix", {1, 2, segment}, std::vector<float>(2 * segment)},
                                  Tensor{"spec", {1, 4, spec_bins, spec_frames}, std::vector<float>(spec_block)}};
  std::vector<float> padded;
  stft::Spectrogram spectrum;
  stft::Spectrogram estimate;
  estimate.bins = n_fft / 2 + 1;
  // 339 hops make 340 frames, the network's 336 plus two at each end.
  estimate.frames = static_cast<std::uint32_t>(padded_length / hop + 1);
  estimate.values.assign(std::size_t{estimate.frames} * estimate.bins, {});
  std::vector<float> x(padded_length);
  for (std::size_t k = 0; k < count; ++k) {
    if (!progress(static_cast<float>(k) / static_cast<float>(count))) return std::nullopt;
    const std::size_t offset = k * stride;
    const std::size_t length = std::min(n - offset, segment);
    // A short segment is centred in the window. In the example above the last one has 84030
    // samples, so pad is 129975 and the window starts at 385995: real audio fills the room before
    // it and zeros the room after the end.
    const std::size_t pad = (segment - length) / 2;
    const auto start = static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(pad);

    for (std::size_t c = 0; c < 2; ++c) {
      float* window = inputs[0].data.data() + c * segment;
      // start is negative only when the whole input is shorter than one segment; the samples
      // before it are then zeros too.
      const std::int64_t from = std::max<std::int64_t>(start, 0);
      const std::int64_t to = std::min<std::int64_t>(start + static_cast<std::int64_t>(segment), static_cast<std::int64_t>(n));
      std::fill(window, window + (from - start), 0.0f);
      std::copy(input[c].begin() + from, input[c].begin() + to, window + (from - start));
      std::fill(window + (to - start), window + segment, 0.0f);

      stft::reflect_pad(std::span<const float>(window, segment), -spec_pad,
                        static_cast<std::int64_t>(spec_frames * hop) + spec_pad, padded);
      stft.forward(padded, spectrum);
      float* real = inputs[1].data.data() + 2 * c * plane;
      float* imag = real + plane;
      for (std::size_t t = 0; t < spec_frames; ++t) {
        // Skips the two extra frames at the front. The copy also turns the matrix round, from a
        // row per frame to a row per bin, and leaves out the top bin.
        const auto* row = spectrum.values.data() + (t + 2) * spectrum.bins;
        for (std::size_t b = 0; b < spec_bins; ++b) {
          real[b * spec_frames + t] = row[b].real();
          imag[b * spec_frames + t] = row[b].imag();
        }
      }
    }

    auto outputs = network.run(inputs);
    if (!outputs) return std::unexpected(outputs.error());
    if (outputs->size() != 2) return std::unexpected("htdemucs gave the wrong outputs");
    const auto spec_out = (*outputs)[0];
    const auto wave_out = (*outputs)[1];
    // The loops below read through bare pointers, so the sizes must be checked first.
    if (spec_out.size() < stems * spec_block || wave_out.size() < stems * wave_block) {
      return std::unexpected(fmt::format("htdemucs gave too few numbers for {} stems", stems));
    }

    for (std::size_t s = 0; s < stems; ++s) {
      for (std::size_t c = 0; c < 2; ++c) {
        const float* real = spec_out.data() + s * spec_block + 2 * c * plane;
        const float* imag = real + plane;
        for (std::size_t t = 0; t < spec_frames; ++t) {
          // The reverse of the copy above, back to a row per frame and shifted by two.
          auto* row = estimate.values.data() + (t + 2) * estimate.bins;
          for (std::size_t b = 0; b < spec_bins; ++b) row[b] = {real[b * spec_frames + t], imag[b * spec_frames + t]};
        }
        stft.inverse(estimate, x);
        const float* y = wave_out.data() + s * wave_block + c * segment;
        auto& stem = c == 0 ? result[s].left : result[s].right;
        for (std::size_t i = 0; i < length; ++i) {
          // Both branches are read at the same place in the window: x begins spec_pad samples
          // earlier, and pad skips the context around a short segment. The weight counts from the
          // segment's own first sample.
          stem[offset + i] += (y[pad + i] + x[static_cast<std::size_t>(spec_pad) + pad + i]) * w[i];
        }
      }
    }
    // Added once per segment, since all stems and channels share the same weights.
    for (std::size_t i = 0; i < length; ++i) weight_sum[offset + i] += w[i];
  }

  for (auto& stem : result) {
    for (std::size_t i = 0; i < n; ++i) {
      // Turns the weighted sums into averages. Where only one segment reaches, the weight cancels
      // out; each sample lies in at least one segment, so the sum is above 0.
      stem.left[i] /= weight_sum[i];
      stem.right[i] /= weight_sum[i];
    }
  }
  progress(1.0f);
  return result;
}

}  // namespace harmalux_ml::models
