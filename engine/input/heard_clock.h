#pragma once
// Maps monotonic instants to the project time heard at them, from the latest block the output
// callback published.

#include <mutex>
#include <optional>

#include "base/clock.h"

namespace native_engine::input {

struct Heard {
  harmalux::Instant at;  // when the block's first frame reaches the listener
  double position = 0.0;  // project seconds of that frame
  bool playing = false;
};

class HeardClock {
 public:
  // Real-time safe: a busy clock drops the update rather than wait.
  void publish(const Heard& heard);
  // None before the first block and while the transport is stopped.
  std::optional<double> project_time_at(harmalux::Instant instant) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Heard> heard_;
};

}  // namespace native_engine::input
