/*
 * Renders a synth into a mono buffer and reduces that buffer to a level or a pitch, which tests
 * can compare in cents. Rendering advances the synth passed in, so the order of render calls
 * matters.
 */
#pragma once
// Measurements on rendered synthesizer output.

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/synth/preset_synth.h"

namespace synth_signal {

inline std::vector<float> render_mono(native_engine::synth::Synth& synth, std::size_t frames) {
  std::vector<float> out(frames);
  synth.render(out, 1);
  return out;
}

inline std::vector<float> render_seconds(native_engine::synth::Synth& synth, double seconds, double rate) {
  return render_mono(synth, static_cast<std::size_t>(seconds * rate));
}

inline double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Fundamental frequency from the first strong peak of the normalised autocorrelation, refined by a
// parabola through its neighbours.
inline double pitch_hz(const std::vector<float>& x, double rate, double lowest = 40.0, double highest = 4000.0) {
  // At 48000 Hz the defaults give lags 12 to 1201, so fewer than 2402 samples return 0.
  const auto min_lag = static_cast<std::size_t>(rate / highest);
  const auto max_lag = static_cast<std::size_t>(rate / lowest) + 1;
  if (x.size() < 2 * max_lag) return 0.0;
  // Each lag is measured over the same n samples, which keeps the values comparable.
  const std::size_t n = x.size() - max_lag;
  std::vector<double> r(max_lag + 2, 0.0);
  for (std::size_t lag = min_lag; lag <= max_lag + 1 && lag + n <= x.size(); ++lag) {
    double xy = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xy += static_cast<double>(x[i]) * x[i + lag];
      xx += static_cast<double>(x[i]) * x[i];
      yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    r[lag] = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  }
  double best = 0.0;
  for (double v : r) best = std::fmax(best, v);
  for (std::size_t lag = min_lag + 1; lag <= max_lag; ++lag) {
    // Multiples of the period correlate about as well, so the first peak within 90% of the best is
    // taken, not the highest.
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double den = r[lag - 1] - 2.0 * r[lag] + r[lag + 1];
      // Neighbours 0.8 and 0.9 around 1.0 give den -0.3 and shift 0.17.
      const double shift = den != 0.0 ? 0.5 * (r[lag - 1] - r[lag + 1]) / den : 0.0;
      return rate / (static_cast<double>(lag) + shift);
    }
  }
  return 0.0;
}

// Both arguments must be positive; 441 against 440 gives about 3.9.
inline double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

}  // namespace synth_signal
