#include "engine/effects/dynamics.h"

#include <xmmintrin.h>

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

void Compressor::wanted(std::span<const float> l, std::span<const float> r, std::array<float, CHUNK>& level) const {
  for (std::size_t i = 0; i < l.size(); ++i) {
    // The largest of 1e-9 and both magnitudes, NaNs dropped as fmax does: std::max keeps its
    // first argument when the comparison fails.
    const float m = std::max(std::max(1e-9f, std::abs(l[i])), std::abs(r[i]));
    level[i] = dsp::amplitude_to_db(m);
  }
  for (std::size_t i = 0; i < l.size(); i += 4) {
    const dsp::Float4 x = dsp::load4(&level[i]);
    dsp::store4(&level[i], static_curve(x, threshold, ratio, knee) - x);
  }
}

void Compressor::apply(std::span<float> l, std::span<float> r, std::array<float, CHUNK>& level,
                       dsp::DelayLine::Tap tap) {
  for (std::size_t i = 0; i < l.size(); ++i) level[i] = dsp::db_to_amplitude(level[i]) * makeup;
  left.delay(l, tap);
  right.delay(r, tap);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] *= level[i];
    r[i] *= level[i];
  }
}

void Compressor::process(std::span<float> l, std::span<float> r) {
  Compressor* const self = this;
  process_together(std::span(&self, 1), std::span(&l, 1), std::span(&r, 1));
}

void Compressor::process_together(std::span<Compressor* const> compressors, std::span<const std::span<float>> left,
                                  std::span<const std::span<float>> right) {
  constexpr std::size_t LANES = 4;
  for (std::size_t first = 0; first < compressors.size(); first += LANES) {
    const std::size_t count = std::min(LANES, compressors.size() - first);
    const auto member = [&](std::size_t m) -> Compressor& { return *compressors[first + m]; };
    std::array<dsp::DelayLine::Tap, LANES> taps{};
    dsp::Float4 attack{}, release{}, e{};
    for (std::size_t m = 0; m < count; ++m) {
      Compressor& c = member(m);
      const float delay = std::fmin(static_cast<float>(c.left.length() - 2), std::fmax(0.0f, c.look_ahead));
      taps[m] = c.left.tap(delay);  // both lines have the same length
      attack[m] = c.attack;
      release[m] = c.release;
      e[m] = c.envelope;
    }
    // In chunks, so that the level and gain conversions and the curve run as loops of their own
    // over the chunk and only the envelope has to go sample by sample. Lanes past a short chunk's
    // end work on stale levels, which nothing reads.
    std::array<std::array<float, CHUNK>, LANES> level{};
    std::array<dsp::Float4, CHUNK> lanes;
    const std::size_t frames = left[first].size();
    for (std::size_t at = 0; at < frames; at += CHUNK) {
      const std::size_t n = std::min(CHUNK, frames - at);
      for (std::size_t m = 0; m < count; ++m) {
        member(m).wanted(left[first + m].subspan(at, n), right[first + m].subspan(at, n), level[m]);
      }
      for (std::size_t i = 0; i < n; i += 4) {
        __m128 f0 = dsp::load4(&level[0][i]);
        __m128 f1 = dsp::load4(&level[1][i]);
        __m128 f2 = dsp::load4(&level[2][i]);
        __m128 f3 = dsp::load4(&level[3][i]);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);  // now one frame's four levels each
        lanes[i] = f0;
        lanes[i + 1] = f1;
        lanes[i + 2] = f2;
        lanes[i + 3] = f3;
      }
      // Both glides worked out and one kept by a mask, rather than a branch on the signal that
      // mispredicts; each lane is one compressor's.
      for (std::size_t i = 0; i < n; ++i) {
        const dsp::Float4 c = lanes[i];
        const dsp::Float4 toward = e - c;
        e = dsp::if_less(c, e, c + toward * attack, c + toward * release);
        lanes[i] = e;
      }
      for (std::size_t i = 0; i < n; i += 4) {
        __m128 f0 = lanes[i];
        __m128 f1 = lanes[i + 1];
        __m128 f2 = lanes[i + 2];
        __m128 f3 = lanes[i + 3];
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);  // back to one compressor's four frames each
        dsp::store4(&level[0][i], f0);
        dsp::store4(&level[1][i], f1);
        dsp::store4(&level[2][i], f2);
        dsp::store4(&level[3][i], f3);
      }
      for (std::size_t m = 0; m < count; ++m) {
        member(m).apply(left[first + m].subspan(at, n), right[first + m].subspan(at, n), level[m], taps[m]);
      }
    }
    for (std::size_t m = 0; m < count; ++m) member(m).envelope = e[m];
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
