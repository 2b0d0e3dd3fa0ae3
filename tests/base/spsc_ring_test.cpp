/*
 * Exercises the bounded ring that passes items from one producer to one consumer. make_spsc_ring
 * returns the two ends: pushing reports refusal when the ring is full and popping yields nothing
 * when it is empty, so neither end waits. The tests cover ownership, wrap-around, bulk transfer
 * and use from two threads.
 */
#include "base/spsc_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace harmalux {
namespace {

TEST(SpscRing, LeavesARefusedItemWithTheCallerAndEmptiesInOrder) {
  auto [producer, consumer] = make_spsc_ring<std::unique_ptr<int>>(3);
  EXPECT_FALSE(consumer.try_pop());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(producer.push(std::make_unique<int>(i)));
  EXPECT_EQ(producer.free_slots(), 0u);
  auto refused = std::make_unique<int>(99);
  // A push that took the pointer before checking for space would lose the item; here it must stay
  // intact so the caller can retry.
  EXPECT_FALSE(producer.push(refused));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 99);  // the caller still owns it
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**consumer.try_pop(), i);
  EXPECT_FALSE(consumer.try_pop());
  EXPECT_TRUE(producer.push(std::make_unique<int>(5)));  // wraps around
  EXPECT_EQ(**consumer.try_pop(), 5);
}

TEST(SpscRing, BulkSamplesStopAtFullAndEmpty) {
  auto [producer, consumer] = make_spsc_ring<float>(4);
  const std::vector<float> in{1, 2, 3, 4, 5, 6};
  // Four of the six samples fit. Popping three leaves the 4, pushing 5 and 6 wraps around, and the
  // next pop returns 4, 5, 6.
  EXPECT_EQ(producer.push_slice(in), 4u);
  std::vector<float> out(6, 0.0f);
  EXPECT_EQ(consumer.pop_slice(std::span(out).first(3)), 3u);
  EXPECT_EQ(producer.push_slice(std::span(in).subspan(4)), 2u);
  EXPECT_EQ(consumer.pop_slice(out), 3u);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[2], 6.0f);
  EXPECT_EQ(consumer.pop_slice(out), 0u);
}

TEST(SpscRing, CarriesEveryItemAcrossThreads) {
  // With 64 slots for 200000 items, the counter moves on only after an accepted push, so a refused
  // item is tried again.
  auto [producer, consumer] = make_spsc_ring<int>(64);
  constexpr int count = 200000;
  std::thread writer([&p = producer] {
    for (int i = 0; i < count;) {
      if (p.push(int(i))) ++i;
    }
  });
  long long sum = 0;
  int expected = 0;
  while (expected < count) {
    if (auto item = consumer.try_pop()) {
      ASSERT_EQ(*item, expected);
      sum += *item;
      ++expected;
    }
  }
  writer.join();
  EXPECT_EQ(sum, static_cast<long long>(count) * (count - 1) / 2);
}

TEST(SpscRing, DestroysItemsLeftInside) {
  auto counter = std::make_shared<int>(0);
  {
    auto ends = make_spsc_ring<std::shared_ptr<int>>(4);
    EXPECT_TRUE(ends.producer.push(std::shared_ptr<int>(counter)));
    EXPECT_TRUE(ends.producer.push(std::shared_ptr<int>(counter)));
    // The local counter and the two stored copies make three; destroying both ends must bring it
    // back to one.
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace harmalux
