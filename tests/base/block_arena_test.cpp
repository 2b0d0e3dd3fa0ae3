#include "base/block_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace harmalux {
namespace {

// Small arrays fill shared blocks, large ones get their own (mapped apart past 2 MiB); every copy
// must keep its place and contents after the arena is moved.
TEST(BlockArena, CopiesKeepTheirPlaceAndContentsAcrossBlocksAndMoves) {
  const std::vector<std::size_t> counts = {1, 3, 0, 200, 1, 70000, 5, 600000, 2, 130000, 7};
  BlockArena arena;
  arena.expect(64);
  std::vector<std::pair<const std::uint64_t*, std::size_t>> copies;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::vector<std::uint64_t> values(counts[i]);
    std::iota(values.begin(), values.end(), i << 32);
    const std::uint64_t* copy = arena.copy(std::span<const std::uint64_t>(values));
    if (counts[i] > 0) {
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy) % alignof(std::uint64_t), 0u);
    }
    copies.emplace_back(copy, counts[i]);
    // A byte array between them must not misalign the next one.
    const char odd[3] = {'a', 'b', 'c'};
    arena.copy(std::span<const char>(odd));
  }
  const BlockArena moved = std::move(arena);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto [copy, count] = copies[i];
    for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(copy[k], (i << 32) + k) << i << " " << k;
  }
}

}  // namespace
}  // namespace harmalux
