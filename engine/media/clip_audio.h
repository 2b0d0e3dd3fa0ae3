#pragma once
// Decoded clip audio as the player reads it: interleaved stereo at the file's own rate.

#include <cstdint>
#include <variant>
#include <vector>

namespace native_engine::media {

// Lossy and 16-bit sources stay 16-bit (value × 2^-15) to halve their memory; the rest is float.
using Samples = std::variant<std::vector<std::int16_t>, std::vector<float>>;

struct ClipAudio {
  Samples samples;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  bool mono = false;
};

}  // namespace native_engine::media
