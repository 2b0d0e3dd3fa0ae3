#include "engine/effects/dynamics.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "engine/dsp/decibels.h"
#include "engine/dsp/float4.h"

namespace native_engine::effects {
namespace {

std::size_t look_ahead_samples(std::uint32_t rate) {
  return harmalux::saturating_cast<std::size_t>(std::round(0.006f * static_cast<float>(rate)));
}

float time_coefficient(float seconds, float rate) { return std::exp(-1.0f / (seconds * rate)); }

// The static curve for one level or four, both branches worked out and one chosen, so that a
// chunk's levels run through it as one loop.
template <class T>
T static_curve(T x, float threshold, float ratio, float knee) {
  const T d = x - threshold;
  const T e = d + knee / 2;
  const T soft = x + (1 / ratio - 1) * e * e / (2 * knee);
  const T above = dsp::if_greater(d, dsp::splat<T>(knee / 2), threshold + d / ratio, x);
  if (!(knee > 0)) return above;
  return dsp::if_less_equal(dsp::abs_of(d), dsp::splat<T>(knee / 2), soft, above);
}

}  // namespace

Compressor::Compressor(std::uint32_t rate)
    : left(look_ahead_samples(rate) + 6),
      right(look_ahead_samples(rate) + 6),
      look_ahead(static_cast<float>(look_ahead_samples(rate))),
      sample_rate(static_cast<float>(rate)) {}

float Compressor::curve(float x) const { return static_curve(x, threshold, ratio, knee); }

void Compressor::retune_compressor(const InsertParams& p) {
  threshold = p[0];
  ratio = std::fmax(p[1], 1.0f);
  knee = std::fmax(p[4], 0.0f);
  attack = time_coefficient(std::fmax(p[2] / 1000, 0.0001f), sample_rate);
  release = time_coefficient(std::fmax(p[3] / 1000, 0.001f), sample_rate);
  const float g0 = std::pow(10.0f, curve(0) / 20);
  makeup = std::pow(10.0f, p[5] / 20) * std::pow(1 / std::fmax(g0, 0.000001f), 0.6f);
}

void Compressor::retune_limiter(const InsertParams& p) {
  threshold = p[0];
  ratio = 20;
  knee = 0;
  attack = time_coefficient(0.001f, sample_rate);
  release = time_coefficient(std::fmax(p[1] / 1000, 0.001f), sample_rate);
  const float g0 = threshold < 0 ? std::pow(10.0f, (threshold - threshold / 20) / 20) : 1.0f;
  makeup = std::pow(1 / std::fmax(g0, 0.000001f), 0.6f);
}

void Compressor::process(std::span<float> l, std::span<float> r) {
  const float delay = std::fmin(static_cast<float>(left.length() - 2), std::fmax(0.0f, look_ahead));
  const dsp::DelayLine::Tap tap = left.tap(delay);  // both lines have the same length
  // In chunks, so that the level and gain conversions and the curve run as loops of their own
  // over the chunk and only the envelope has to go sample by sample. Lanes past a short chunk's
  // end work on stale levels, which nothing reads.
  constexpr std::size_t chunk = 64;
  std::array<float, chunk> level{};
  for (std::size_t at = 0; at < l.size(); at += chunk) {
    const std::size_t n = std::min(chunk, l.size() - at);
    const std::span<float> cl = l.subspan(at, n);
    const std::span<float> cr = r.subspan(at, n);
    for (std::size_t i = 0; i < n; ++i) {
      // The largest of 1e-9 and both magnitudes, NaNs dropped as fmax does: std::max keeps its
      // first argument when the comparison fails.
      const float m = std::max(std::max(1e-9f, std::abs(cl[i])), std::abs(cr[i]));
      level[i] = dsp::amplitude_to_db(m);
    }
    for (std::size_t i = 0; i < n; i += 4) {
      const dsp::Float4 x = dsp::load4(&level[i]);
      dsp::store4(&level[i], static_curve(x, threshold, ratio, knee) - x);
    }
    // Both glides worked out and one kept by a mask, rather than a branch on the signal that
    // mispredicts; every lane holds the same value.
    dsp::Float4 e = dsp::splat<dsp::Float4>(envelope);
    for (std::size_t i = 0; i < n; ++i) {
      const dsp::Float4 c = dsp::splat<dsp::Float4>(level[i]);
      const dsp::Float4 toward = e - c;
      e = dsp::if_less(c, e, c + toward * attack, c + toward * release);
      level[i] = e[0];
    }
    envelope = e[0];
    for (std::size_t i = 0; i < n; ++i) level[i] = dsp::db_to_amplitude(level[i]) * makeup;
    left.delay(cl, tap);
    right.delay(cr, tap);
    for (std::size_t i = 0; i < n; ++i) {
      cl[i] *= level[i];
      cr[i] *= level[i];
    }
  }
}

Gate::Gate(std::uint32_t rate)
    : interval(harmalux::saturating_cast<std::size_t>(std::floor(0.01f * static_cast<float>(rate)))),
      sample_rate(static_cast<float>(rate)) {}

void Gate::process(const InsertParams& p, std::span<float> l, std::span<float> r) {
  const float threshold = p[0];
  const float closed_gain = std::pow(10.0f, -6 * p[3] / 20);
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float m = (l[i] + r[i]) / 2;
    ring[position] = m * m;
    position = static_cast<std::uint8_t>(position + 1);
    count += 1;
    if (count >= interval) {
      count = 0;
      float s = 0;
      for (float v : ring) s += v;
      const float level = 20 * std::log10(std::sqrt(s / 256) + 1e-9f);
      const bool now_open = level > (open ? threshold - 3 : threshold);
      if (now_open != open || coefficient == 0) {
        open = now_open;
        target = open ? 1.0f : closed_gain;
        const float t = (open ? p[1] : p[2]) / 1000 / 3;
        coefficient = time_coefficient(std::fmax(t, 0.00001f), sample_rate);
      }
    }
    gain = (gain - target) * coefficient + target;
    l[i] *= gain;
    r[i] *= gain;
  }
}

}  // namespace native_engine::effects
