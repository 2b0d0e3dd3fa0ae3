#pragma once
// The engine's shared state of the audio input: what is open, who holds it, its peaks and the take.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/input/input_taps.h"
#include "engine/input/take.h"

namespace native_engine::input {

// The open input.
struct InputInfo {
  std::string device;
  std::vector<std::string> inputs;  // every input seen when it was opened
  std::uint32_t sample_rate = 0;
  float latency_ms = 0.0f;  // measured from the first buffers; 0 when none came in time
  std::uint16_t channels = 0;
};

template <typename T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

struct InputHub {
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  // Filled from the same samples, emptied independently: by the publish task and by the status window.
  std::shared_ptr<PeakCell> stats_peak = std::make_shared<PeakCell>(0);
  std::shared_ptr<PeakCell> levels_peak = std::make_shared<PeakCell>(0);
  Guarded<std::optional<std::string>> preferred;
  Guarded<std::set<std::uint64_t>> holders;
  Guarded<std::optional<CaptureEnds>> capture;  // present while an input is open
  Guarded<std::optional<InputInfo>> info;       // present exactly while an input is open
  Guarded<std::vector<std::string>> devices;
  Guarded<std::optional<TakeWriter>> take;
  std::atomic<bool> testing{false};
};

}  // namespace native_engine::input
