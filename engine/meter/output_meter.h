#pragma once
// The output meter: a real-time tap fed every finished output block, and a reader that turns what
// the tap saw into peaks and a log-spaced spectrum.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/meter/spectrum_plan.h"

namespace native_engine::meter {

inline constexpr std::size_t ring_samples = 8192;
inline constexpr std::size_t history_samples = 2048;

// Non-negative f32 magnitudes as bit patterns, left then right.
struct PeakCells {
  std::array<std::atomic<std::uint32_t>, 2> bits{};
};

struct Levels {
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::vector<float> bands;  // each in [0, 1], lowest frequency first
};

class MeterTap {
 public:
  MeterTap(std::shared_ptr<PeakCells> peaks, harmalux::RingProducer<float> ring);
  // Real-time: no lock, no allocation. A trailing partial frame is ignored.
  void record(std::span<const float> block, std::size_t channels);

 private:
  std::shared_ptr<PeakCells> peaks_;
  harmalux::RingProducer<float> ring_;
};

class OutputMeter {
 public:
  OutputMeter(std::shared_ptr<PeakCells> peaks, harmalux::RingConsumer<float> ring);
  // Empties the peaks; a sample rate of 0 counts as 1.
  Levels look(std::uint32_t sample_rate, std::size_t band_count);

 private:
  std::shared_ptr<PeakCells> peaks_;
  std::mutex ring_mutex_;
  harmalux::RingConsumer<float> ring_;
  std::mutex history_mutex_;  // taken before ring_mutex_; guards the plan too
  std::vector<float> history_;
  SpectrumPlan plan_;
};

struct Meter {
  MeterTap tap;
  std::shared_ptr<OutputMeter> reader;
};

Meter meter();

}  // namespace native_engine::meter
