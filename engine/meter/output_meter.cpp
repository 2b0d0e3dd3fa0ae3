/*
 * Carries output levels from the code that produces audio blocks to the code that displays them.
 * MeterTap::record raises two shared atomic peaks and pushes a mono mix into a single-producer
 * ring. OutputMeter::look takes the peaks, moves the ring's samples into a sliding history and
 * computes the bands from it.
 */
#include "engine/meter/output_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace native_engine::meter {
namespace {

// Relaxed: each cell is a value of its own; nothing else is published through it.
void raise(std::atomic<std::uint32_t>& cell, float magnitude) {
  // Non-negative floats sort in the same order as their bit patterns, so the bits can be compared
  // as integers; magnitude must not be negative.
  const auto bits = std::bit_cast<std::uint32_t>(magnitude);
  std::uint32_t current = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads current. If take has just zeroed the cell, the loop tries again and
  // the peak counts towards the next reading.
  while (bits > current && !cell.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

float take(std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
}

}  // namespace

MeterTap::MeterTap(std::shared_ptr<PeakCells> peaks, harmalux::RingProducer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)) {}

void MeterTap::record(std::span<const float> block, std::size_t channels) {
  const std::size_t step = std::max<std::size_t>(channels, 1);
  const std::size_t second = channels >= 2 ? 1 : 0;
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::array<float, 256> mixed;
  std::size_t pending = 0;
  // Stops before an incomplete last frame: 7 samples in two channels give 3 frames. fmax passes
  // over a NaN sample, so it cannot become the peak.
  for (std::size_t at = 0; at + step <= block.size(); at += step) {
    const float left = block[at];
    const float right = block[at + second];
    peak_left = std::fmax(peak_left, std::fabs(left));
    peak_right = std::fmax(peak_right, std::fabs(right));
    mixed[pending++] = (left + right) * 0.5f;
    if (pending == mixed.size()) {
      ring_.push_slice(mixed);  // a full ring drops what does not fit
      pending = 0;
    }
  }
  // Sends the remainder that did not fill the 256-sample buffer.
  ring_.push_slice(std::span(mixed).first(pending));
  raise(peaks_->bits[0], peak_left);
  raise(peaks_->bits[1], peak_right);
}

OutputMeter::OutputMeter(std::shared_ptr<PeakCells> peaks, harmalux::RingConsumer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)), history_(history_samples, 0.0f), plan_(history_samples) {}

// Reading resets the peaks, so each call reports the highest level since the call before, and two
// callers would share the peaks between them.
Levels OutputMeter::look(std::uint32_t sample_rate, std::size_t band_count) {
  Levels levels;
  levels.peak_left = take(peaks_->bits[0]);
  levels.peak_right = take(peaks_->bits[1]);
  // Locked before the ring and held through the transform, while the ring's lock ends with the
  // copy.
  std::scoped_lock history_lock(history_mutex_);
  {
    std::scoped_lock ring_lock(ring_mutex_);
    std::size_t pending = ring_.size();
    std::array<float, 512> older;
    while (pending > history_samples) {  // only the newest can stay
      const std::size_t dropped =
          ring_.pop_slice(std::span(older).first(std::min(older.size(), pending - history_samples)));
      if (dropped == 0) break;
      pending -= dropped;
    }
    const std::size_t fresh = std::min(pending, history_samples);
    // Shifts the history left by fresh samples to make room at its end, keeping it in time order.
    std::move(history_.begin() + static_cast<std::ptrdiff_t>(fresh), history_.end(), history_.begin());
    const std::size_t popped = ring_.pop_slice(std::span(history_).last(fresh));
    // Never fewer than counted: the single consumer is us, under the lock.
    static_cast<void>(popped);
  }
  // Silence has an empty spectrum: an idle engine is read many times a second, and needs no transform.
  if (std::ranges::all_of(history_, [](float sample) { return sample == 0.0f; })) {
    levels.bands.assign(band_count, 0.0f);
  } else {
    levels.bands = plan_.bands(history_, std::max<std::uint32_t>(sample_rate, 1), band_count);
  }
  return levels;
}

// Both halves share one set of peak cells and hold opposite ends of the same ring.
Meter meter() {
  auto peaks = std::make_shared<PeakCells>();
  auto [producer, consumer] = harmalux::make_spsc_ring<float>(ring_samples);
  return Meter{MeterTap(peaks, std::move(producer)),
               std::make_shared<OutputMeter>(peaks, std::move(consumer))};
}

}  // namespace native_engine::meter
