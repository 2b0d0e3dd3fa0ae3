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

// Samples pos .. pos + count - 1 of the signal read with `border` samples mirrored before and after
// it, made up to a whole chunk: mirrored past their end when they are more than half a chunk, else
// followed by silence. A chunk that lies wholly inside the signal is read in place; the others are
// made in `buffer` (with `scratch`) and read from there.
std::span<const float> chunk_of(std::span<const float> signal, std::int64_t border_size, std::size_t pos,
                                std::size_t count, std::vector<float>& buffer, std::vector<float>& scratch) {
  const std::int64_t start = static_cast<std::int64_t>(pos) - border_size;
  const auto n = static_cast<std::int64_t>(signal.size());
  std::span<const float> samples;
  if (start >= 0 && start + static_cast<std::int64_t>(count) <= n) {
    samples = signal.subspan(static_cast<std::size_t>(start), count);
  } else {
    stft::reflect_pad(signal, start, start + static_cast<std::int64_t>(count), scratch);
    samples = scratch;
  }
  if (count == chunk) return samples;
  if (count > step + 1) {
    stft::reflect_pad(samples, 0, static_cast<std::int64_t>(chunk), buffer);
  } else {
    buffer.assign(chunk, 0.0f);
    std::copy(samples.begin(), samples.end(), buffer.begin());
  }
  return buffer;
}

// One channel's vocals for one chunk into `vocals`: its spectrogram times the mask, transformed back.
void roformer_chunk(const stft::Stft& stft, stft::Spectrogram& spectrogram, std::span<const float> mask,
                    std::size_t channel, std::span<float> vocals) {
  // Bin by bin, so that the mask is read in its own order.
  for (std::size_t k = 0; k < bins; ++k) {
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t at = ((2 * k + channel) * frames + f) * 2;
      const std::complex<float> m(mask[at], mask[at + 1]);
      auto& x = spectrogram.values[f * bins + k];
      x = {x.real() * m.real() - x.imag() * m.imag(), x.real() * m.imag() + x.imag() * m.real()};
    }
  }
  stft.inverse(spectrogram, vocals);
}

}  // namespace

Separation roformer(Network& network, std::span<const float> left, std::span<const float> right, Progress& progress) {
  const stft::Stft stft(n_fft, hop, false);
  const std::vector<float> window = fade_window();
  const std::size_t n = left.size();
  const bool padded = n > chunk;
  const std::array<std::span<const float>, 2> input = {left, right};
  const std::int64_t first = padded ? static_cast<std::int64_t>(border) : 0;
  const std::size_t total = padded ? n + 2 * border : n;
  const auto offset = static_cast<std::size_t>(first);
  std::vector<audio::Stereo> stems(2);
  std::array<std::vector<float>*, 2> vocal_out = {&stems[0].left, &stems[0].right};
  std::array<std::vector<float>*, 2> instrumental_out = {&stems[1].left, &stems[1].right};
  for (std::size_t c = 0; c < 2; ++c) {
    vocal_out[c]->reserve(n);
    instrumental_out[c]->reserve(n);
  }
  // The cross-faded sums over the current chunk's span. Chunks overlap by half, so once a chunk is
  // added its first half is final and the second half carries over to the next chunk.
  std::array<std::vector<float>, 2> sums = {std::vector<float>(chunk, 0.0f), std::vector<float>(chunk, 0.0f)};
  std::vector<float> weights(chunk, 0.0f);

  // Every element is written for each chunk, so one tensor serves them all; the other buffers are
  // likewise kept from chunk to chunk.
  Tensor tensor{"stft", {1, 2 * bins, frames, 2}, std::vector<float>(mask_values)};
  std::array<stft::Spectrogram, 2> spectra;
  std::vector<float> buffer;
  std::vector<float> scratch;
  std::vector<float> vocals(chunk);
  std::vector<float> edge_window;
  for (std::size_t pos = 0; pos < total; pos += step) {
    if (!progress(static_cast<float>(pos) / static_cast<float>(total))) return std::nullopt;
    const std::size_t count = std::min(total - pos, chunk);
    for (std::size_t c = 0; c < 2; ++c) stft.forward(chunk_of(input[c], first, pos, count, buffer, scratch), spectra[c]);

    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t k = 0; k < bins; ++k) {
        for (std::size_t f = 0; f < frames; ++f) {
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
    const auto mask = outputs->front();
    if (mask.size() < mask_values) return std::unexpected("mel_roformer gave a mask smaller than its chunk");

    std::span<const float> w = window;
    if (pos == 0 || pos + chunk >= total) {
      edge_window = window;
      if (pos == 0) {
        std::fill(edge_window.begin(), edge_window.begin() + fade, 1.0f);
      } else {
        std::fill(edge_window.end() - fade, edge_window.end(), 1.0f);
      }
      w = edge_window;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      roformer_chunk(stft, spectra[c], mask, c, vocals);
      for (std::size_t i = 0; i < count; ++i) sums[c][i] += vocals[i] * w[i];
    }
    for (std::size_t i = 0; i < count; ++i) weights[i] += w[i];

    // Positions pos .. done - 1 get nothing more; those inside the input become stem samples.
    const std::size_t done = pos + step < total ? pos + step : total;
    const std::size_t from = std::max(pos, offset);
    const std::size_t to = std::min(done, offset + n);
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t at = from; at < to; ++at) {
        const std::size_t i = at - pos;
        const float vocal = weights[i] > 0.0f ? sums[c][i] / weights[i] : 0.0f;
        vocal_out[c]->push_back(vocal);
        instrumental_out[c]->push_back(input[c][at - offset] - vocal);
      }
      std::copy(sums[c].begin() + step, sums[c].end(), sums[c].begin());
      std::fill(sums[c].begin() + step, sums[c].end(), 0.0f);
    }
    std::copy(weights.begin() + step, weights.end(), weights.begin());
    std::fill(weights.begin() + step, weights.end(), 0.0f);
  }
  progress(1.0f);
  return stems;
}

}  // namespace harmalux_ml::models
