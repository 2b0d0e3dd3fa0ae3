/*
 * Spreads each device buffer over the monitor ring, the capture ring and the peak cells. taps
 * creates the rings and splits their ends: InputTaps gets the producers, and the consumers go out
 * beside it in the TapSet. The shared recording flag decides, buffer by buffer, whether capture
 * and marks are fed.
 */
#include "engine/input/input_taps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace native_engine::input {
namespace {

// Pushes the pair whole or not at all, so that left and right never swap places.
void push_frame(harmalux::RingProducer<float>& ring, const std::array<float, 2>& frame) {
  if (ring.free_slots() >= 2) ring.push_slice(frame);
}

}  // namespace

void raise_peak(PeakCell& cell, float peak) {
  // Bit patterns of non-negative floats sort like their values: 0.5 is 0x3F000000 and 1.0 is
  // 0x3F800000.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t current = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop also ends when another thread has stored a
  // higher peak.
  while (bits > current && !cell.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

float peak_value(const PeakCell& cell) { return std::bit_cast<float>(cell.load(std::memory_order_relaxed)); }

void InputTaps::take_buffer(std::span<const float> buffer, std::uint16_t channels, harmalux::Instant at) {
  // Read once, so a flag that changes midway cannot split a buffer.
  const bool now_recording = recording->load(std::memory_order_acquire);
  if (now_recording) {
    if (!was_recording) frames = 0;
    was_recording = true;
    (void)marks.push(CaptureMark{frames, at});  // a full ring leaves the buffer unmarked
  } else {
    was_recording = false;
  }

  const std::size_t width = std::max<std::size_t>(channels, 1);
  // A cut last frame is ignored: 7 samples of 2 channels make 3 frames.
  const std::size_t whole = buffer.size() / width;
  float peak = 0.0f;
  for (std::size_t k = 0; k < whole; ++k) {
    const float left = buffer[k * width];
    // Mono goes to both sides; channels past the second are not read.
    const float right = width < 2 ? left : buffer[k * width + 1];
    // fmax keeps the number when the other side is NaN.
    peak = std::fmax(peak, std::fmax(std::fabs(left), std::fabs(right)));
    push_frame(monitor, {left, right});
    if (now_recording) push_frame(capture, {left, right});
  }
  // Counts frames seen, including those a full capture ring refused.
  if (now_recording) frames += whole;
  raise_peak(*stats_peak, peak);
  raise_peak(*levels_peak, peak);
}

TapSet taps(std::shared_ptr<std::atomic<bool>> recording, std::shared_ptr<PeakCell> stats_peak,
            std::shared_ptr<PeakCell> levels_peak) {
  auto monitor = harmalux::make_spsc_ring<float>(MONITOR_SAMPLES);
  auto capture = harmalux::make_spsc_ring<float>(CAPTURE_SAMPLES);
  auto marks = harmalux::make_spsc_ring<CaptureMark>(MARK_SLOTS);
  return TapSet{
      InputTaps{std::move(monitor.producer), std::move(capture.producer), std::move(marks.producer),
                std::move(recording), std::move(stats_peak), std::move(levels_peak)},
      std::move(monitor.consumer),
      CaptureEnds{std::move(capture.consumer), std::move(marks.consumer)},
  };
}

}  // namespace native_engine::input
