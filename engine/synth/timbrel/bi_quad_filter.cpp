#include "engine/synth/timbrel/bi_quad_filter.h"

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace timbrel {

void BiQuadFilter::set_low_pass_filter(float cutoff, float resonance) {
  // A moving cutoff often rests (a sustained envelope): the same settings give the same filter.
  if (cutoff == tuned_cutoff_ && resonance == tuned_resonance_) return;
  tuned_cutoff_ = cutoff;
  tuned_resonance_ = resonance;
  active_ = cutoff < 0.499f * static_cast<float>(sample_rate_);
  if (!active_) return;
  float q = resonance - 0.29289323f / (1.0f + 6.0f * (resonance - 1.0f));
  float w = 2.0f * std::numbers::pi_v<float> * cutoff / static_cast<float>(sample_rate_);
  float cosw = std::cos(w);
  float alpha = std::sin(w) / (2.0f * q);
  float b0 = (1.0f - cosw) / 2.0f;
  float b1 = 1.0f - cosw;
  float d = 1.0f + alpha;
  a0_ = b0 / d;
  a1_ = b1 / d;
  a2_ = b0 / d;
  a3_ = -2.0f * cosw / d;
  a4_ = (1.0f - alpha) / d;
}

void BiQuadFilter::process(std::span<float> block) {
  if (block.empty()) return;
  if (!active_) {
    x1_ = y1_ = block.back();
    if (block.size() >= 2) x2_ = y2_ = block[block.size() - 2];
    return;
  }
  // Locals, so the state stays in registers instead of being stored through every sample.
  const float a0 = a0_, a1 = a1_, a2 = a2_, a3 = a3_, a4 = a4_;
  float x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
  for (auto& sample : block) {
    float x = sample;
    // The previous output enters last, keeping the recursive chain to one multiply and one add.
    float y = (a0 * x + a1 * x1 + a2 * x2 - a4 * y2) - a3 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sample = y;
  }
  x1_ = x1;
  x2_ = x2;
  y1_ = y1;
  y2_ = y2;
}

namespace {

// One lane per filter; the same operations in the same order as process().
struct Lanes {
  __m128 a0, a1, a2, a3, a4, x1, x2, y1, y2;

  __m128 step(__m128 x) {
    __m128 y = _mm_sub_ps(
        _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, x), _mm_mul_ps(a1, x1)), _mm_mul_ps(a2, x2)),
                   _mm_mul_ps(a4, y2)),
        _mm_mul_ps(a3, y1));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

void BiQuadFilter::process_side_by_side(std::span<BiQuadFilter* const> filters, std::span<float* const> blocks,
                                        std::size_t n) {
  const std::size_t count = std::min<std::size_t>({filters.size(), blocks.size(), 4});
  if (count == 0 || n == 0) return;
  // Lanes without a filter of their own repeat the first one's and are never stored.
  std::array<BiQuadFilter*, 4> f{};
  std::array<float*, 4> b{};
  for (std::size_t i = 0; i < 4; ++i) {
    f[i] = filters[i < count ? i : 0];
    b[i] = blocks[i < count ? i : 0];
  }
  const auto gather = [&](float BiQuadFilter::*field) {
    return _mm_setr_ps(f[0]->*field, f[1]->*field, f[2]->*field, f[3]->*field);
  };
  Lanes s{gather(&BiQuadFilter::a0_), gather(&BiQuadFilter::a1_), gather(&BiQuadFilter::a2_),
          gather(&BiQuadFilter::a3_), gather(&BiQuadFilter::a4_), gather(&BiQuadFilter::x1_),
          gather(&BiQuadFilter::x2_), gather(&BiQuadFilter::y1_), gather(&BiQuadFilter::y2_)};
  std::size_t t = 0;
  // Four samples of four blocks at a time, turned so that each vector holds one sample of each.
  for (; t + 4 <= n; t += 4) {
    __m128 r0 = _mm_loadu_ps(b[0] + t), r1 = _mm_loadu_ps(b[1] + t), r2 = _mm_loadu_ps(b[2] + t),
           r3 = _mm_loadu_ps(b[3] + t);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    r0 = s.step(r0);
    r1 = s.step(r1);
    r2 = s.step(r2);
    r3 = s.step(r3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(b[0] + t, r0);
    if (count > 1) _mm_storeu_ps(b[1] + t, r1);
    if (count > 2) _mm_storeu_ps(b[2] + t, r2);
    if (count > 3) _mm_storeu_ps(b[3] + t, r3);
  }
  for (; t < n; ++t) {
    alignas(16) std::array<float, 4> y;
    _mm_store_ps(y.data(), s.step(_mm_setr_ps(b[0][t], b[1][t], b[2][t], b[3][t])));
    for (std::size_t i = 0; i < count; ++i) b[i][t] = y[i];
  }
  alignas(16) std::array<float, 4> x1, x2, y1, y2;
  _mm_store_ps(x1.data(), s.x1);
  _mm_store_ps(x2.data(), s.x2);
  _mm_store_ps(y1.data(), s.y1);
  _mm_store_ps(y2.data(), s.y2);
  for (std::size_t i = 0; i < count; ++i) {
    f[i]->x1_ = x1[i];
    f[i]->x2_ = x2[i];
    f[i]->y1_ = y1[i];
    f[i]->y2_ = y2[i];
  }
}

}  // namespace timbrel
