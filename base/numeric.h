#pragma once
// Number conversions with defined results for every input.

#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace harmalux {

// Float to integer, saturating at the target's range; NaN gives 0.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  constexpr auto lo = std::numeric_limits<To>::min();
  constexpr auto hi = std::numeric_limits<To>::max();
  if (value <= static_cast<From>(lo)) return lo;
  // hi may round up when converted to From; anything at or above that is out of range.
  if (value >= static_cast<From>(hi)) return hi;
  return static_cast<To>(value);
}

// Integer to a narrower integer, saturating.
template <std::integral To, std::integral From>
constexpr To clamp_cast(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// The total order of IEEE floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::strong_ordering total_order(double a, double b) {
  std::int64_t x;
  std::int64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  x ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
  y ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(y >> 63) >> 1);
  return x <=> y;
}

struct TotalOrderLess {
  bool operator()(double a, double b) const { return total_order(a, b) < 0; }
};

}  // namespace harmalux
