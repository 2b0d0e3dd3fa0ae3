// Fixed engine blocks handed out in whatever amounts the device asks for.

#include "platform/audio/block_feeder.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using namespace native_engine::platform;
using std::chrono::nanoseconds;

// Each test drives a BlockFeeder with a callback that writes a running sample count, so a lost,
// repeated or reordered sample shows up as a wrong value in the output. One test varies the
// request sizes and checks content and block size; the other checks the playback time passed with
// each block. Requests are written in frames and doubled into samples, because kSpec has two
// channels.
constexpr StreamSpec kSpec{2, 48000, 256};

// Multiplying before dividing keeps the fraction: 156 frames give exactly 3,250,000 ns.
nanoseconds frames(std::int64_t count) { return nanoseconds(count * 1'000'000'000 / 48000); }

// Renders a running sample count, and notes each block's size and playback offset.
struct Counter {
  float next = 0.0f;
  std::vector<std::size_t> sizes;
  std::vector<Instant> playbacks;

  // The callback keeps a pointer to this Counter, which must outlive the feeder and stay where it
  // is.
  OutputDataCallback callback() {
    return [this](std::span<float> block, const OutputTimestamps& at) {
      sizes.push_back(block.size());
      playbacks.push_back(at.playback);
      for (float& sample : block) sample = next++;
    };
  }
};

TEST(BlockFeeder, HandsOutBlocksInOrderWhateverTheRequestSizes) {
  const std::vector<std::vector<std::size_t>> patterns{
      {1, 1, 1, 1},
      {256},
      {255, 1, 257},
      {1000, 3, 4096},
      {7, 600, 512, 13},
  };
  for (const auto& pattern : patterns) {
    Counter counter;
    // Reserved up front so that push_back in the callback does not allocate inside the counted
    // scope. The longest pattern, 5099 frames, needs 20 blocks.
    counter.sizes.reserve(64);
    counter.playbacks.reserve(64);
    BlockFeeder feeder(kSpec, counter.callback());
    std::vector<float> out(4096 * 2);
    float expected = 0.0f;
    for (std::size_t request : pattern) {
      std::span<float> part(out.data(), request * 2);
      {
        harmalux::testing::AudioThreadScope scope;
        feeder.fill(part, Instant{}, nanoseconds(0));
        EXPECT_EQ(scope.counted().allocations, 0u);
        EXPECT_EQ(scope.counted().frees, 0u);
      }
      for (float sample : part) ASSERT_EQ(sample, expected++) << "request " << request;
    }
    for (std::size_t size : counter.sizes) EXPECT_EQ(size, 512u);
    // Rendered samples are either handed out or pending: four 1-frame requests take 8 of one
    // 512-sample block and leave 504.
    EXPECT_EQ(feeder.pending() + static_cast<std::size_t>(expected), counter.sizes.size() * 512);
  }
}

TEST(BlockFeeder, EachBlockIsHeardWhereItStartsInTheRequest) {
  Counter counter;
  BlockFeeder feeder(kSpec, counter.callback());
  std::vector<float> out(600 * 2);
  const Instant now{};
  const nanoseconds ahead(5'000'000);
  feeder.fill(std::span<float>(out.data(), 100 * 2), now, ahead);  // block 1 at once; 156 frames left
  feeder.fill(std::span<float>(out.data(), 600 * 2), now, ahead);  // leftover, then blocks 2 and 3
  ASSERT_EQ(counter.playbacks.size(), 3u);
  EXPECT_EQ(counter.playbacks[0], now + ahead);
  EXPECT_EQ(counter.playbacks[1], now + ahead + frames(156));
  EXPECT_EQ(counter.playbacks[2], now + ahead + frames(156 + 256));
}

}  // namespace
