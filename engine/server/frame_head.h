#pragma once
// The head of a whole message in one WebSocket frame as a server sends it: final, unmasked,
// uncompressed, its length in the fewest bytes the protocol allows.

#include <array>
#include <cstddef>
#include <cstdint>

namespace native_engine::server {

struct FrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

constexpr FrameHead frame_head(bool binary, std::uint64_t payload_bytes) {
  FrameHead head;
  head.bytes[0] = binary ? 0x82 : 0x81;
  if (payload_bytes <= 125) {
    head.bytes[1] = static_cast<std::uint8_t>(payload_bytes);
    head.size = 2;
    return head;
  }
  const std::size_t length_bytes = payload_bytes <= 0xFFFF ? 2 : 8;
  head.bytes[1] = length_bytes == 2 ? 126 : 127;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    head.bytes[2 + i] = static_cast<std::uint8_t>(payload_bytes >> (8 * (length_bytes - 1 - i)));
  }
  head.size = 2 + length_bytes;
  return head;
}

}  // namespace native_engine::server
