/*
 * Converts between a stereo pair and a bus of separate channel buffers, each of which must hold at
 * least `frames` samples.
 */
#include "engine/plugins/channel_mix.h"

#include <algorithm>

namespace native_engine::plugins {

void fill_bus(std::span<float* const> channels, std::span<const float> left, std::span<const float> right,
              std::size_t frames, bool signal) {
  // The first channel that the signal does not fill: a bus of 6 is silenced from channel 2, or
  // from 0 without signal.
  std::size_t silent_from = 0;
  if (signal && channels.size() == 1) {
    // Halving keeps the sum in range: 1.0 on both sides gives 1.0, not 2.0.
    for (std::size_t i = 0; i < frames; ++i) channels[0][i] = 0.5f * (left[i] + right[i]);
    silent_from = 1;
  } else if (signal && channels.size() >= 2) {
    std::copy_n(left.begin(), frames, channels[0]);
    std::copy_n(right.begin(), frames, channels[1]);
    silent_from = 2;
  }
  for (std::size_t c = silent_from; c < channels.size(); ++c) std::fill_n(channels[c], frames, 0.0f);
}

void read_bus(std::span<float* const> channels, std::span<float> left, std::span<float> right, std::size_t frames) {
  if (channels.empty()) {
    std::fill_n(left.begin(), frames, 0.0f);
    std::fill_n(right.begin(), frames, 0.0f);
    return;
  }
  std::copy_n(channels[0], frames, left.begin());
  std::copy_n(channels[channels.size() >= 2 ? 1 : 0], frames, right.begin());
}

}  // namespace native_engine::plugins
