/*
 * Builds one JSON text by plain string appends, the same on each call, so a caller can make it
 * once ahead of its timed loop.
 */
#pragma once
// A large project as a page sends it: 100 000 notes over 8 lanes.

#include <string>

#include <fmt/format.h>

namespace harmalux::bench {

inline std::string large_project() {
  constexpr int LANES = 8;
  constexpr int NOTES = 100000;
  std::string text = R"({"lanes":[)";
  for (int lane = 0; lane < LANES; ++lane) {
    if (lane > 0) text += ',';
    text += fmt::format(R"({{"id":"lane-{}","gain":0.8,"pan":0,"mute":false,"solo":false,)", lane);
    text += R"("instrument":{"kind":"synth","preset":"keys"},"notes":[)";
    // Each lane gets 100000 / 8 = 12500 notes, the last one starting at 12499 * 0.125 = 1562.375.
    for (int i = 0; i < NOTES / LANES; ++i) {
      if (i > 0) text += ',';
      const double on = i * 0.125;
      text += fmt::format(R"({{"on":{},"off":{},"pitch":{},"velocity":{}}})", on, on + 0.1, 36 + i % 60, 64 + i % 60);
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

}  // namespace harmalux::bench
