/*
 * Turns a block of samples into band levels by windowing it, running a real transform and scaling
 * the strongest bin of each band to decibels. The constructor binds the FFTW plan to the two
 * buffers, so they must live as long as the plan, and bands overwrites both on each call.
 */
#include "engine/meter/spectrum_plan.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

#include "base/numeric.h"

namespace native_engine::meter {

SpectrumPlan::SpectrumPlan(std::size_t length)
    : window_(length), input_(dsp::zeroed_floats(length)), output_(dsp::zeroed_floats(2 * (length / 2 + 1))) {
  const float span = static_cast<float>(length - 1);
  for (std::size_t i = 0; i < length; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / span);
  }
  // An empty length leaves plan_ unset; bands returns before it would execute it.
  if (length == 0) return;
  // FFTW's planner keeps global state and must not run on two threads at once, so planning takes
  // the shared mutex; executing needs none.
  std::scoped_lock lock(dsp::planner_mutex());
  plan_.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(length), input_.get(),
                                    reinterpret_cast<fftwf_complex*>(output_.get()), FFTW_ESTIMATE));
  if (!plan_) throw std::bad_alloc();
}

std::vector<float> SpectrumPlan::bands(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::size_t band_count) {
  std::vector<float> bands(band_count, 0.0f);
  const std::size_t n = length();
  if (n == 0 || band_count == 0 || samples.size() != n) return bands;

  for (std::size_t i = 0; i < n; ++i) input_[i] = samples[i] * window_[i];
  fftwf_execute(plan_.get());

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
    // A band narrower than one bin still reads one. At 48000 Hz with 2048 samples and 64 bands,
    // band 0 spans 40 to about 43.9 Hz, which is bin 1 at both edges, so end rises to 2.
    const auto end = std::max(harmalux::saturating_cast<std::size_t>(std::floor(upper / bin_width)), first + 1);
    float power = 0.0f;
    for (std::size_t k = std::min(first, last_bin); k < std::min(end, last_bin); ++k) {
      const float re = output_[2 * k];
      const float im = output_[2 * k + 1];
      power = std::fmax(power, re * re + im * im);
    }
    // The window averages about one half and a sine puts half its amplitude in the positive bins,
    // so a full-scale sine peaks near n / 4.
    const float amplitude = std::sqrt(power) / (static_cast<float>(n) * 0.25f);
    // An amplitude of 0.001 is -60 dB and gives 30 / 90, a third. The floor of 1e-9 keeps the
    // logarithm finite in silence.
    const float value = (20.0f * std::log10(std::fmax(amplitude, 1e-9f)) + 90.0f) / 90.0f;
    bands[i] = std::clamp(value, 0.0f, 1.0f);
  }
  return bands;
}

std::vector<float> spectrum(std::span<const float> samples, std::uint32_t sample_rate,
                            std::size_t band_count) {
  if (samples.empty() || band_count == 0) return std::vector<float>(band_count, 0.0f);
  return SpectrumPlan(samples.size()).bands(samples, sample_rate, band_count);
}

}  // namespace native_engine::meter
