/*
 * Empties the ring on the calling thread and posts a single task that destroys the whole batch; an
 * empty ring posts nothing.
 */
#include "engine/state/retired.h"

#include <memory>
#include <vector>

namespace native_engine::state {

std::size_t free_retired(harmalux::RingConsumer<project::Retired>& ring, const Post& blocking) {
  // Shared because std::function needs a copyable callable.
  auto batch = std::make_shared<std::vector<project::Retired>>();
  while (auto item = ring.try_pop()) batch->push_back(std::move(*item));
  const std::size_t count = batch->size();
  if (count > 0) blocking([batch = std::move(batch)]() mutable { batch.reset(); });
  return count;
}

}  // namespace native_engine::state
