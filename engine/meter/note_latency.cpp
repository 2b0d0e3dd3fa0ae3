/*
 * Keeps recent latencies in a ring and summarises them on request as numbers or JSON.
 */
#include "engine/meter/note_latency.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace native_engine::meter {
namespace {

std::string json_float(float value) {
  // JSON has no NaN or infinity.
  return std::isfinite(value) ? fmt::format("{}", value) : "null";
}

}  // namespace

std::string to_json(const NoteLatency& latency) {
  return fmt::format(R"({{"lastMs":{},"avgMs":{},"maxMs":{},"count":{}}})",
                     json_float(latency.last_ms), json_float(latency.avg_ms),
                     json_float(latency.max_ms), latency.count);
}

void LatencyWindow::record(float milliseconds) {
  slots_[next_] = milliseconds;
  // Wraps from slot 63 to 0, overwriting the oldest value.
  next_ = (next_ + 1) % size;
  filled_ = std::min(filled_ + 1, size);
  last_ = milliseconds;
  ++count_;
}

// Until the ring wraps, only the first filled_ slots hold values; with none recorded the summary
// is all zeros.
NoteLatency LatencyWindow::snapshot() const {
  if (filled_ == 0) return {};
  float sum = 0.0f;
  float largest = slots_[0];
  for (std::size_t i = 0; i < filled_; ++i) {
    sum += slots_[i];
    largest = std::fmax(largest, slots_[i]);
  }
  return NoteLatency{last_, sum / static_cast<float>(filled_), largest, count_};
}

}  // namespace native_engine::meter
