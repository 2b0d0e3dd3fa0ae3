#pragma once
// For tests that play into a PulseAudio null sink of their own and listen to its monitor: the sink,
// and the pitch of what came back.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/run_program.h"

namespace harmalux::testing {

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A null sink whose name is also its description; unloaded by module index.
struct OwnSink {
  explicit OwnSink(std::string sink) : name(std::move(sink)) {
    const auto index = run_program({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
                                    "sink_properties=device.description=" + name});
    EXPECT_TRUE(index) << "cannot load " << name;
    if (index) module = first_line(*index);
  }
  ~OwnSink() { unload(); }
  OwnSink(const OwnSink&) = delete;
  OwnSink& operator=(const OwnSink&) = delete;
  bool unload() {
    if (module.empty()) return false;
    const bool done = run_program({"pactl", "unload-module", module}).has_value();
    module.clear();
    return done;
  }
  std::string name;
  std::string module;
};

// Fundamental from the median distance between rising crossings of a threshold (with hysteresis, so
// that harmonics add no crossings), robust to dropouts on a loaded machine.
inline double median_pitch(const std::vector<float>& mono, double rate) {
  float peak = 0.0f;
  for (float v : mono) peak = std::fmax(peak, std::fabs(v));
  const float threshold = 0.3f * peak;
  std::vector<double> rises;
  bool armed = false;
  for (std::size_t i = 1; i < mono.size(); ++i) {
    if (mono[i] < -threshold) armed = true;
    if (armed && mono[i - 1] < threshold && mono[i] >= threshold) {
      rises.push_back(static_cast<double>(i - 1) + (threshold - mono[i - 1]) / (mono[i] - mono[i - 1]));
      armed = false;
    }
  }
  std::vector<double> periods;
  for (std::size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  if (periods.size() < 50) return 0.0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2), periods.end());
  return rate / periods[periods.size() / 2];
}

}  // namespace harmalux::testing
