#pragma once
// Four floats side by side in one SSE register, and the few lane-wise operations per-sample code
// takes from <cmath>, with a float overload of each so that one template serves a single value and
// four. Each lane gets exactly the bits the scalar code gives.

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace native_engine::dsp {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));  // comparisons give 0 or -1 per lane

template <class T>
T splat(float x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else {
    return T{x, x, x, x};
  }
}

inline float abs_of(float x) { return std::fabs(x); }
inline Float4 abs_of(Float4 x) { return reinterpret_cast<Float4>(reinterpret_cast<Int4>(x) & 0x7fffffff); }

inline float copysign_of(float magnitude, float sign) { return std::copysign(magnitude, sign); }
inline Float4 copysign_of(Float4 magnitude, Float4 sign) {
  return reinterpret_cast<Float4>((reinterpret_cast<Int4>(magnitude) & 0x7fffffff) |
                                  (reinterpret_cast<Int4>(sign) & INT32_MIN));
}

inline float floor_of(float x) { return std::floor(x); }
// Truncation, one down for negative fractions, the sign of x kept (floor(-0) is -0); magnitudes
// from 2^23 on (and NaN) are whole already and pass as they are.
inline Float4 floor_of(Float4 x) {
  Float4 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
  t = t > x ? t - 1.0f : t;
  t = reinterpret_cast<Float4>(reinterpret_cast<Int4>(t) | (reinterpret_cast<Int4>(x) & INT32_MIN));
  return abs_of(x) < 8388608.0f ? t : x;
}

// a < b ? x : y, false for NaN as std::isless.
inline float if_less(float a, float b, float x, float y) { return std::isless(a, b) ? x : y; }
inline Float4 if_less(Float4 a, Float4 b, Float4 x, Float4 y) { return a < b ? x : y; }

// a > b ? x : y, false for NaN as std::isgreater.
inline float if_greater(float a, float b, float x, float y) { return std::isgreater(a, b) ? x : y; }
inline Float4 if_greater(Float4 a, Float4 b, Float4 x, Float4 y) { return a > b ? x : y; }

// a <= b ? x : y, false for NaN as std::islessequal.
inline float if_less_equal(float a, float b, float x, float y) { return std::islessequal(a, b) ? x : y; }
inline Float4 if_less_equal(Float4 a, Float4 b, Float4 x, Float4 y) { return a <= b ? x : y; }

inline Float4 load4(const float* p) {
  Float4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, Float4 v) { __builtin_memcpy(p, &v, sizeof v); }

inline bool any(Int4 mask) { return _mm_movemask_ps(reinterpret_cast<__m128>(mask)) != 0; }

}  // namespace native_engine::dsp
