#pragma once
// The worker's entry and its protocol: one job line in, control lines while it works, progress
// lines out, and the outcome as the exit status.

#include <atomic>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "worker/job.h"

namespace harmalux_ml {

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_cancelled = 2;
inline constexpr int exit_internal = 101;

// Written by the control thread, polled by the main thread; nothing is ordered by them, so relaxed
// loads and stores suffice.
struct Control {
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
};

struct Done {
  std::map<std::string, std::string> stems;  // name to file path, in byte order
  double seconds = 0;
};

// The finished job; none when cancelled; or the failure's text.
using Outcome = std::expected<std::optional<Done>, std::string>;

// Writes one line to standard output and flushes it; write failures are ignored.
void say(const std::string& line);

// Reads control lines from standard input until "cancel", its end or a read failure.
void control_thread(Control& control);

Outcome run(Job job, Control& control);

// The whole program; returns the exit status.
int main();

}  // namespace harmalux_ml
