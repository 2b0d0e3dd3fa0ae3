#pragma once
// Polls a condition that another thread (or a device) makes true, up to a limit.

#include <chrono>
#include <functional>
#include <thread>

namespace harmalux::testing {

// The limit of a wait for an event that must come (a program's start, a window, a device): only a
// hang reaches it, never a loaded machine.
inline constexpr std::chrono::seconds HANG_LIMIT{90};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace harmalux::testing
