#pragma once
// Monotonic time for the whole process.

#include <chrono>
#include <cstdint>

namespace harmalux {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

// The instant the process started (first asked for).
Instant process_start();

// Milliseconds since process start.
std::uint64_t millis_since_start();

}  // namespace harmalux
