#include "engine/meter/output_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

#include "base/numeric.h"

namespace native_engine::meter {
namespace {

// Relaxed: each cell is a value of its own; nothing else is published through it.
void raise(std::atomic<std::uint32_t>& cell, float magnitude) {
  const auto bits = std::bit_cast<std::uint32_t>(magnitude);
  std::uint32_t current = cell.load(std::memory_order_relaxed);
  while (bits > current && !cell.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

float take(std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
}

using Complex = std::complex<float>;

// In place, unscaled; radix 2 for powers of two, a direct transform otherwise.
void forward_fft(std::vector<Complex>& x) {
  const std::size_t n = x.size();
  if (!std::has_single_bit(n)) {
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> sum;
      for (std::size_t i = 0; i < n; ++i)
        sum += std::complex<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i % n) / static_cast<double>(n));
      out[k] = Complex(sum);
    }
    x = std::move(out);
    return;
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    for (std::size_t k = 0; k < half; ++k) {
      const Complex w(std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length)));
      for (std::size_t start = 0; start < n; start += length) {
        const Complex odd = x[start + k + half] * w;
        x[start + k + half] = x[start + k] - odd;
        x[start + k] += odd;
      }
    }
  }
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
  ring_.push_slice(std::span(mixed).first(pending));
  raise(peaks_->bits[0], peak_left);
  raise(peaks_->bits[1], peak_right);
}

OutputMeter::OutputMeter(std::shared_ptr<PeakCells> peaks, harmalux::RingConsumer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)), history_(history_samples, 0.0f) {}

Levels OutputMeter::look(std::uint32_t sample_rate, std::size_t band_count) {
  Levels levels;
  levels.peak_left = take(peaks_->bits[0]);
  levels.peak_right = take(peaks_->bits[1]);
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
    std::move(history_.begin() + static_cast<std::ptrdiff_t>(fresh), history_.end(), history_.begin());
    const std::size_t popped = ring_.pop_slice(std::span(history_).last(fresh));
    // Never fewer than counted: the single consumer is us, under the lock.
    static_cast<void>(popped);
  }
  levels.bands = spectrum(history_, std::max<std::uint32_t>(sample_rate, 1), band_count);
  return levels;
}

Meter meter() {
  auto peaks = std::make_shared<PeakCells>();
  auto [producer, consumer] = harmalux::make_spsc_ring<float>(ring_samples);
  return Meter{MeterTap(peaks, std::move(producer)),
               std::make_shared<OutputMeter>(peaks, std::move(consumer))};
}

std::vector<float> spectrum(std::span<const float> samples, std::uint32_t sample_rate,
                            std::size_t band_count) {
  std::vector<float> bands(band_count, 0.0f);
  const std::size_t n = samples.size();
  if (n == 0 || band_count == 0) return bands;

  std::vector<Complex> x(n);
  const float span = static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float hann = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / span);
    x[i] = Complex(samples[i] * hann, 0.0f);
  }
  forward_fft(x);

  const float rate = static_cast<float>(sample_rate);
  const float low = 40.0f;
  const float high = std::fmin(rate * 0.5f, 16000.0f);
  const float bin_width = rate / static_cast<float>(n);
  const float bands_f = static_cast<float>(band_count);
  const std::size_t last_bin = n / 2;
  for (std::size_t i = 0; i < band_count; ++i) {
    const float lower = low * std::pow(high / low, static_cast<float>(i) / bands_f);
    const float upper = low * std::pow(high / low, static_cast<float>(i + 1) / bands_f);
    const auto first = harmalux::saturating_cast<std::size_t>(std::floor(lower / bin_width));
    const auto end = std::max(harmalux::saturating_cast<std::size_t>(std::floor(upper / bin_width)), first + 1);
    float power = 0.0f;
    for (std::size_t k = std::min(first, last_bin); k < std::min(end, last_bin); ++k)
      power = std::fmax(power, std::norm(x[k]));
    const float amplitude = std::sqrt(power) / (static_cast<float>(n) * 0.25f);
    const float value = (20.0f * std::log10(std::fmax(amplitude, 1e-9f)) + 90.0f) / 90.0f;
    bands[i] = std::clamp(value, 0.0f, 1.0f);
  }
  return bands;
}

}  // namespace native_engine::meter
