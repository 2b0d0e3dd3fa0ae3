#include "engine/dsp/decibels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace native_engine::dsp {
namespace {

// Across the whole range the compressor meets, within a few float roundings of the exact value
// (for powers, of the exponent too: the libm functions on floats are no closer there).
TEST(Decibels, FollowLogAndPowerToFloatAccuracy) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> exponent(-9.5, 4.5);
  const auto check_db = [](float x) {
    const double exact = 20 * std::log10(static_cast<double>(x));
    ASSERT_NEAR(amplitude_to_db(x), exact, 4e-7 * std::fmax(std::abs(exact), 1.0)) << x;
  };
  for (int i = 0; i < 200000; ++i) check_db(static_cast<float>(std::pow(10.0, exponent(rng))));
  for (float x : {1.0f, 0.5f, 2.0f, 0.70710677f, 0.70710683f, 1e-9f}) check_db(x);
  EXPECT_EQ(amplitude_to_db(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());

  std::uniform_real_distribution<float> db(-750, 80);
  for (int i = 0; i < 200000; ++i) {
    const float d = db(rng);
    const double exact = std::pow(10.0, static_cast<double>(d) / 20);
    const double roundings = 2 + std::abs(d) / 20 * std::log(10.0);
    ASSERT_NEAR(db_to_amplitude(d), exact, 1.2e-7 * roundings * exact) << d;
  }
  EXPECT_EQ(db_to_amplitude(0), 1.0f);
  EXPECT_EQ(db_to_amplitude(-800), 0.0f);
  EXPECT_TRUE(std::isnan(db_to_amplitude(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace native_engine::dsp
