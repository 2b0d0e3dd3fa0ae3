#pragma once
// The picture the stand-in render page draws: planar YUV 4:2:0 frames of a moving diagonal
// gradient, so that the encoder has real motion to work on. Shared with the video job benchmark,
// which feeds the same frames to the encoder alone.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace page_stand_in {

inline std::vector<std::uint8_t> frame(int width, int height, int number) {
  const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> bytes(luma * 3 / 2, 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(x + y + number * 4);
    }
  }
  return bytes;
}

}  // namespace page_stand_in
