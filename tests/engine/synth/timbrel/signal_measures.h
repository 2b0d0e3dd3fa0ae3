#pragma once
// Measurements of rendered audio for the synthesizer tests.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace timbrel::testing {

// The first sample whose magnitude reaches the threshold, or the length when none does.
inline std::size_t onset(std::span<const float> x, float threshold = 1e-4f) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) >= threshold) return i;
  return x.size();
}

// The fundamental frequency by normalised autocorrelation between 40 Hz and 4 kHz, refined
// between lags by a parabola.
inline double fundamental(std::span<const float> x, double sample_rate) {
  auto lag_min = static_cast<std::size_t>(sample_rate / 4000);
  auto lag_max = static_cast<std::size_t>(sample_rate / 40);
  auto correlation = [&](std::size_t lag) {
    double sum = 0, e1 = 0, e2 = 0;
    for (std::size_t i = 0; i + lag < x.size(); ++i) {
      sum += double{x[i]} * x[i + lag];
      e1 += double{x[i]} * x[i];
      e2 += double{x[i + lag]} * x[i + lag];
    }
    return sum / std::sqrt(e1 * e2 + 1e-30);
  };
  // Past the first dip below zero, the first peak close to the best one avoids octave errors.
  std::vector<double> c(lag_max + 2, 0.0);
  for (std::size_t lag = lag_min; lag <= lag_max + 1; ++lag) c[lag] = correlation(lag);
  std::size_t start = lag_min;
  while (start < lag_max && c[start] > 0) ++start;
  double best = -1;
  for (std::size_t lag = start; lag <= lag_max; ++lag) best = std::fmax(best, c[lag]);
  for (std::size_t lag = start + 1; lag <= lag_max; ++lag) {
    if (c[lag] < 0.9 * best || c[lag] < c[lag - 1] || c[lag] < c[lag + 1]) continue;
    double a = c[lag - 1], b = c[lag], d = c[lag + 1];
    double denominator = a - 2 * b + d;
    double shift = denominator == 0 ? 0 : (a - d) / (2 * denominator);
    return sample_rate / (static_cast<double>(lag) + shift);
  }
  return 0;
}

}  // namespace timbrel::testing
