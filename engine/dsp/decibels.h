#pragma once
// Decibel conversions for per-sample loops: within a few float roundings of 20·log10 and
// 10^(dB/20), written without calls or branches so that loops over a block vectorise.

#include <algorithm>
#include <bit>
#include <cstdint>

namespace native_engine::dsp {

// 20·log10(x) for x > 0; +infinity stays +infinity.
inline float amplitude_to_db(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // x = 2^e · m with m in [0.707, 1.414), so that s below stays small.
  const std::int32_t shifted = bits - 0x3f3504f3;
  const auto e = static_cast<float>(shifted >> 23);
  const float m = std::bit_cast<float>((shifted & 0x007fffff) + 0x3f3504f3);
  // ln m = 2·atanh(s), with |s| < 0.172: the series to s^9 leaves under 1e-9.
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float series = s * (2.0f + s2 * (2.0f / 3 + s2 * (2.0f / 5 + s2 * (2.0f / 7 + s2 * (2.0f / 9)))));
  constexpr float ln2 = 0.693147180559945f;
  constexpr float db_per_neper = 8.68588963806504f;  // 20 / ln 10
  const float db = (e * ln2 + series) * db_per_neper;
  // Chosen by masks rather than a branch, which would stop the loops around it vectorising.
  const std::int32_t infinite = -static_cast<std::int32_t>(bits >= 0x7f800000);
  return std::bit_cast<float>((std::bit_cast<std::int32_t>(db) & ~infinite) | (0x7f800000 & infinite));
}

// 10^(db/20) for |db| below 10^7 (a NaN stays NaN); under about −758 dB, below the smallest
// normal float, it is 0.
inline float db_to_amplitude(float db) {
  constexpr float octaves_per_db = 0.166096404744368f;  // log2(10) / 20
  constexpr float ln2 = 0.693147180559945f;
  const float t = db * octaves_per_db;
  // Adding 1.5 · 2^23 rounds t to the integer n and leaves n in the low bits.
  constexpr float round = 12582912.0f;
  const float shifted = t + round;
  const float n = shifted - round;
  // 2^f = e^(f·ln 2) with |f| <= 0.5: the Taylor series to degree 7 leaves under 1e-8.
  const float u = (t - n) * ln2;
  const float p =
      1.0f + u * (1.0f + u * (0.5f + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
  // 2^n from its exponent bits, all in integers so that the loops around it vectorise; −127 gives 0.
  const std::int32_t k = std::clamp(std::bit_cast<std::int32_t>(shifted) - 0x4b400000, -127, 127);
  return p * std::bit_cast<float>((k + 127) << 23);
}

}  // namespace native_engine::dsp
