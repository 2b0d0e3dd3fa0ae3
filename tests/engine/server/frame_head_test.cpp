// Frame heads at each edge of the three length forms a WebSocket frame may take.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/server/frame_head.h"

namespace native_engine::server {
namespace {

TEST(FrameHead, EachLengthInItsShortestForm) {
  struct Case {
    bool binary;
    std::uint64_t length;
    std::vector<std::uint8_t> head;
  };
  // The first byte is 0x81 for text and 0x82 for binary. The second is the length itself up to
  // 125; 0x7E announces two length bytes and 0x7F eight, highest byte first. So 126 already needs
  // the longer form, 0x00 0x7E.
  const std::vector<Case> cases = {
      {false, 0, {0x81, 0x00}},
      {false, 125, {0x81, 0x7D}},
      {false, 126, {0x81, 0x7E, 0x00, 0x7E}},
      {true, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {true, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {true, 0x0102030405060708, {0x82, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const auto& c : cases) {
    const FrameHead head = frame_head(c.binary, c.length);
    // Only the first `size` bytes belong to the head, so just those are compared.
    EXPECT_EQ(std::vector<std::uint8_t>(head.bytes.begin(), head.bytes.begin() + static_cast<long>(head.size)), c.head)
        << c.length;
  }
}

}  // namespace
}  // namespace native_engine::server
