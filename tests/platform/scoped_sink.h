#pragma once
// A null sink of a test's own on the test PulseAudio server, so that tests beside it on test_out_a
// and test_out_b are never disturbed; unloaded by module index at the end unless the test did so.

#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace harmalux::testing {

struct ScopedSink {
  // `properties` are further device properties, e.g. "device.bus=usb"; the description may hold spaces.
  explicit ScopedSink(const std::string& name, const std::string& description = {},
                      const std::string& properties = {}) {
    const std::string shown = description.empty() ? name : description;
    const auto index = run_program({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
                                    "sink_properties=\"device.description='" + shown + "' " + properties + "\""});
    EXPECT_TRUE(index) << "cannot load a sink";
    if (index) module = index->substr(0, index->find('\n'));
  }
  ~ScopedSink() {
    if (!module.empty()) unload();
  }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

  bool unload() {
    const bool done = run_program({"pactl", "unload-module", module}).has_value();
    module.clear();
    return done;
  }
  std::string module;
};

}  // namespace harmalux::testing
