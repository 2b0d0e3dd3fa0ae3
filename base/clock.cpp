#include "base/clock.h"

namespace harmalux {

Instant process_start() {
  static const Instant start = MonoClock::now();
  return start;
}

namespace {
// Fixes the start as the program loads rather than on the first question.
[[maybe_unused]] const Instant start_at_load = process_start();
}  // namespace

std::uint64_t millis_since_start() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - process_start())
          .count());
}

}  // namespace harmalux
