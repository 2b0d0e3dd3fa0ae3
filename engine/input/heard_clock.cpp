/*
 * Passes the latest block's timing between threads through a mutex that only the reader waits for.
 */
#include "engine/input/heard_clock.h"

#include <chrono>

namespace native_engine::input {

void HeardClock::publish(const Heard& heard) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) heard_ = heard;
}

std::optional<double> HeardClock::project_time_at(harmalux::Instant instant) const {
  std::optional<Heard> heard;
  {
    std::scoped_lock lock(mutex_);
    heard = heard_;
  }
  if (!heard || !heard->playing) return std::nullopt;
  // Extrapolates linearly both ways: position 10.0 with an instant 0.25 s before at gives 9.75.
  return heard->position + std::chrono::duration<double>(instant - heard->at).count();
}

}  // namespace native_engine::input
