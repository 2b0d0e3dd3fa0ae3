// Mel-RoFormer: a complex mask over half-overlapping 8 s chunks, cross-faded; the instrumental is
// what the vocals leave of the input.

#include <algorithm>

#include "worker/models.h"
#include "worker/stft.h"

namespace harmalux_ml::models {
namespace {

constexpr std::uint32_t n_fft = 2048;
constexpr std::uint32_t hop = 441;
constexpr std::size_t chunk = 352800;
constexpr std::size_t step = 176400;
constexpr std::size_t border = chunk - step;
constexpr std::size_t fade = 35280;
constexpr std::size_t bins = n_fft / 2 + 1;
constexpr std::size_t frames = chunk / hop + 1;
constexpr std::size_t mask_values = 2 * bins * frames * 2;

std::vector<float> fade_window() {
  std::vector<float> w(chunk, 1.0f);
  for (std::size_t i = 0; i < fade; ++i) {
    const float ramp = static_cast<float>(i) / 35279.0f;
    w[i] = ramp;
    w[chunk - 1 - i] = ramp;
  }
  return w;
}

// Samples pos .. pos + count - 1 made up to a whole chunk: mirrored past their end when they are
// more than half a chunk, else followed by silence.
std::vector<float> chunk_of(std::span<const float> signal, std::size_t pos, std::size_t count) {
  const auto samples = signal.subspan(pos, count);
  if (count == chunk) return {samples.begin(), samples.end()};
  if (count > step + 1) return stft::reflect_pad(samples, 0, static_cast<std::int64_t>(chunk));
  std::vector<float> out(chunk, 0.0f);
  std::copy(samples.begin(), samples.end(), out.begin());
  return out;
}

}  // namespace

// One channel's vocals for one chunk: its spectrogram times the mask, transformed back.
std::vector<float> roformer_chunk(const stft::Stft& stft, stft::Spectrogram spectrogram, std::span<const float> mask,
                                  std::size_t channel) {
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < bins; ++k) {
      const std::size_t at = ((2 * k + channel) * frames + f) * 2;
      const std::complex<float> m(mask[at], mask[at + 1]);
      auto& x = spectrogram.values[f * bins + k];
      x = {x.real() * m.real() - x.imag() * m.imag(), x.real() * m.imag() + x.imag() * m.real()};
    }
  }
  return stft.inverse(spectrogram, chunk);
}

Separation roformer(Network& network, std::span<const float> left, std::span<const float> right, Progress& progress) {
  const stft::Stft stft(n_fft, hop, false);
  const std::vector<float> window = fade_window();
  const std::size_t n = left.size();
  const bool padded = n > chunk;
  std::array<std::vector<float>, 2> padded_input;
  std::array<std::span<const float>, 2> input = {left, right};
  if (padded) {
    for (std::size_t c = 0; c < 2; ++c) {
      padded_input[c] = stft::reflect_pad(input[c], -static_cast<std::int64_t>(border),
                                          static_cast<std::int64_t>(n + border));
      input[c] = padded_input[c];
    }
  }
  const std::size_t total = padded ? n + 2 * border : n;
  std::array<std::vector<float>, 2> sums = {std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f)};
  std::vector<float> weights(total, 0.0f);

  // Every element is written for each chunk, so one tensor serves them all.
  Tensor tensor{"stft", {1, 2 * bins, frames, 2}, std::vector<float>(mask_values)};
  for (std::size_t pos = 0; pos < total; pos += step) {
    if (!progress(static_cast<float>(pos) / static_cast<float>(total))) return std::nullopt;
    const std::size_t count = std::min(total - pos, chunk);
    std::array<stft::Spectrogram, 2> spectra;
    for (std::size_t c = 0; c < 2; ++c) spectra[c] = stft.forward(chunk_of(input[c], pos, count));

    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < bins; ++k) {
          const std::size_t at = ((2 * k + c) * frames + f) * 2;
          const auto value = spectra[c].values[f * bins + k];
          tensor.data[at] = value.real();
          tensor.data[at + 1] = value.imag();
        }
      }
    }
    auto outputs = network.run(std::span(&tensor, 1));
    if (!outputs) return std::unexpected(outputs.error());
    if (outputs->empty()) return std::unexpected("mel_roformer gave no mask");
    const auto& mask = outputs->front();
    if (mask.size() < mask_values) return std::unexpected("mel_roformer gave a mask smaller than its chunk");

    std::vector<float> w = window;
    if (pos == 0) {
      std::fill(w.begin(), w.begin() + fade, 1.0f);
    } else if (pos + chunk >= total) {
      std::fill(w.end() - fade, w.end(), 1.0f);
    }
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<float> vocals = roformer_chunk(stft, std::move(spectra[c]), mask, c);
      for (std::size_t i = 0; i < count; ++i) sums[c][pos + i] += vocals[i] * w[i];
    }
    for (std::size_t i = 0; i < count; ++i) weights[pos + i] += w[i];
  }

  std::vector<audio::Stereo> stems(2);
  const std::size_t first = padded ? border : 0;
  for (std::size_t c = 0; c < 2; ++c) {
    auto& vocals = c == 0 ? stems[0].left : stems[0].right;
    auto& instrumental = c == 0 ? stems[1].left : stems[1].right;
    vocals.resize(n);
    instrumental.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = first + i;
      vocals[i] = weights[at] > 0.0f ? sums[c][at] / weights[at] : 0.0f;
    }
  }
  progress(1.0f);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& vocals = c == 0 ? stems[0].left : stems[0].right;
    auto& instrumental = c == 0 ? stems[1].left : stems[1].right;
    const auto source = c == 0 ? left : right;
    for (std::size_t i = 0; i < n; ++i) instrumental[i] = source[i] - vocals[i];
  }
  return stems;
}

}  // namespace harmalux_ml::models
