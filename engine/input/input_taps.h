#pragma once
// The input callback's side of the audio input: every device buffer becomes stereo frames for the
// monitor ring, the capture rings while recording, and two peak cells.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/spsc_ring.h"
#include "engine/input/take.h"

namespace native_engine::input {

inline constexpr std::size_t MONITOR_SAMPLES = 8192;
inline constexpr std::size_t CAPTURE_SAMPLES = 524288;
inline constexpr std::size_t MARK_SLOTS = 4096;

// An f32 kept as its bit pattern, so that non-negative peaks rise with an integer maximum.
using PeakCell = std::atomic<std::uint32_t>;

// Raises the cell to peak (non-negative) unless it already holds more.
void raise_peak(PeakCell& cell, float peak);
float peak_value(const PeakCell& cell);

struct InputTaps {
  harmalux::RingProducer<float> monitor;
  harmalux::RingProducer<float> capture;
  harmalux::RingProducer<CaptureMark> marks;
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<PeakCell> stats_peak;
  std::shared_ptr<PeakCell> levels_peak;
  std::uint64_t frames = 0;  // captured since the current recording began
  bool was_recording = false;

  // One device buffer of interleaved samples; `at` is when its first frame was captured.
  // Real-time: lock-free, allocation-free.
  void take_buffer(std::span<const float> buffer, std::uint16_t channels, harmalux::Instant at);
};

struct TapSet {
  InputTaps taps;                            // moves into the input callback
  harmalux::RingConsumer<float> monitor;     // moves into the audio state
  CaptureEnds capture;                       // moves into the input hub
};

TapSet taps(std::shared_ptr<std::atomic<bool>> recording, std::shared_ptr<PeakCell> stats_peak,
            std::shared_ptr<PeakCell> levels_peak);

}  // namespace native_engine::input
