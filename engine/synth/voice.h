#pragma once
// One of the synthesizer's voice slots. The default value is the idle voice: silent, and with a
// filter that passes its input unchanged.

#include <array>
#include <cstdint>
#include <limits>

namespace native_engine::synth {

enum class Stage : std::uint8_t { Attack = 0, DecaySustain = 1, Release = 2 };

struct Voice {
  std::uint64_t stamp = 0;  // note counter at its start; smaller is older
  float velocity_gain = 0.0f;
  std::array<float, 3> phases{};      // cycles in [0, 1)
  std::array<float, 3> increments{};  // cycles per sample
  float level = 0.0f;                 // envelope
  float base_cutoff = 1000.0f;        // Hz the cutoff settles to
  float cutoff = 1000.0f;             // Hz now
  std::uint32_t countdown = 0;        // samples until the filter is redesigned
  // Hz the coefficients below were designed for; NaN until the first design.
  float designed_cutoff = std::numeric_limits<float>::quiet_NaN();
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  float z1 = 0.0f;
  float z2 = 0.0f;
  std::uint8_t key = 0;
  Stage stage = Stage::Release;
  bool active = false;
  bool held = false;  // released while the pedal was down
};

}  // namespace native_engine::synth
