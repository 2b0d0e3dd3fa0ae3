#pragma once
// The built-in synthesizer's sounds: a constant table the real-time code reads without locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace native_engine::synth {

enum class Wave : std::uint8_t { Sine, Triangle, Saw, Square };

struct Oscillator {
  float ratio = 1.0f;   // against the note's frequency
  float detune = 0.0f;  // cents
  float level = 0.0f;
  Wave wave = Wave::Sine;
};

struct Preset {
  std::string_view name;
  std::string_view label;
  std::array<Oscillator, 3> oscillators;
  std::size_t oscillator_count = 0;
  float attack = 0.0f;   // seconds
  float decay = 0.0f;    // seconds
  float sustain = 0.0f;  // level 0..1
  float release = 0.0f;  // seconds
  float cutoff = 0.0f;   // Hz, scaled by velocity at note start
  float envelope_amount = 1.0f;
  float resonance = 0.0f;  // dB
};

namespace presets {

inline constexpr std::size_t COUNT = 6;

// clang-format off
inline constexpr std::array<Preset, COUNT> TABLE{{
    {"keys", "Keys",
     {{{1.0f, 0.0f, 0.7f, Wave::Triangle}, {2.0f, 0.0f, 0.25f, Wave::Sine}, {}}}, 2,
     0.004f, 0.9f, 0.25f, 0.25f, 5000.0f, 1.5f, 0.5f},
    {"pad", "Pad",
     {{{1.0f, -9.0f, 0.35f, Wave::Saw}, {1.0f, 9.0f, 0.35f, Wave::Saw}, {}}}, 2,
     0.45f, 0.6f, 0.8f, 0.9f, 1800.0f, 1.0f, 0.7f},
    {"bass", "Bass",
     {{{1.0f, 0.0f, 0.45f, Wave::Square}, {0.5f, 0.0f, 0.5f, Wave::Sine}, {}}}, 2,
     0.003f, 0.25f, 0.6f, 0.08f, 700.0f, 3.0f, 2.0f},
    {"lead", "Lead",
     {{{1.0f, 0.0f, 0.55f, Wave::Saw}, {1.0f, 5.0f, 0.2f, Wave::Square}, {}}}, 2,
     0.01f, 0.2f, 0.75f, 0.15f, 3200.0f, 1.6f, 1.5f},
    {"pluck", "Pluck",
     {{{1.0f, 0.0f, 0.6f, Wave::Saw}, {}, {}}}, 1,
     0.002f, 0.3f, 0.0f, 0.2f, 1200.0f, 6.0f, 3.0f},
    {"bell", "Bell",
     {{{1.0f, 0.0f, 0.5f, Wave::Sine}, {3.5f, 0.0f, 0.2f, Wave::Sine}, {5.4f, 0.0f, 0.08f, Wave::Sine}}}, 3,
     0.002f, 1.6f, 0.0f, 1.2f, 9000.0f, 1.0f, 0.3f},
}};
// clang-format on

// Names compare byte for byte; callers choose their own fallback for an unknown one.
std::optional<std::size_t> preset_index(std::string_view name);

}  // namespace presets
}  // namespace native_engine::synth
