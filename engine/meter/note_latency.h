#pragma once
// The last 64 note latencies of MIDI input and their summary for statistics.

#include <array>
#include <cstdint>
#include <string>

namespace native_engine::meter {

struct NoteLatency {
  float last_ms = 0.0f;
  float avg_ms = 0.0f;
  float max_ms = 0.0f;
  std::uint64_t count = 0;  // ever recorded, not only those in the window
};

// {"lastMs":…,"avgMs":…,"maxMs":…,"count":…}; each float as its shortest exact text, or null.
std::string to_json(const NoteLatency& latency);

class LatencyWindow {
 public:
  static constexpr std::size_t size = 64;

  void record(float milliseconds);
  NoteLatency snapshot() const;

 private:
  std::array<float, size> slots_{};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  std::uint64_t count_ = 0;
  float last_ = 0.0f;
};

}  // namespace native_engine::meter
