#pragma once
// A running insert effect of a lane, bus or master strip. Built off the audio thread; process and
// retune run on the audio thread and never allocate, lock or log.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "engine/dsp/biquad.h"
#include "engine/dsp/convolver.h"
#include "engine/dsp/delay_line.h"
#include "engine/effects/dynamics.h"
#include "engine/effects/eq_band.h"
#include "engine/effects/insert_catalog.h"
#include "engine/effects/insert_spec.h"
#include "engine/dsp/smoother.h"
#include "engine/plugins/native_plugin.h"

namespace native_engine::effects {

namespace kinds {
struct Passthrough {};
struct Gain {};
struct Eq {
  std::array<dsp::Biquad, MAX_EQ_BANDS> sections{};
};
struct Compressor {
  effects::Compressor state;
};
struct Limiter {
  effects::Compressor state;
};
struct Gate {
  effects::Gate state;
};
struct Reverb {
  dsp::Convolver convolver;
};
struct Delay {
  dsp::DelayLine line;
};
struct Chorus {
  dsp::DelayLine left;
  dsp::DelayLine right;
};
struct Flanger {
  dsp::DelayLine left;
  dsp::DelayLine right;
};
struct Phaser {
  float feedback_left = 0;
  float feedback_right = 0;
  std::array<dsp::Biquad, 12> sections{};
};
struct Tremolo {};
struct Saturation {};
struct StereoWidth {};
struct Native {
  std::unique_ptr<plugins::NativePlugin> plugin;
};
}  // namespace kinds

using Kind = std::variant<kinds::Passthrough, kinds::Gain, kinds::Eq, kinds::Compressor,
                          kinds::Limiter, kinds::Gate, kinds::Reverb, kinds::Delay, kinds::Chorus,
                          kinds::Flanger, kinds::Phaser, kinds::Tremolo, kinds::Saturation,
                          kinds::StereoWidth, kinds::Native>;

struct Insert {
  std::string id;
  std::string type;
  Kind kind;
  EqBands bands;
  InsertParams params{};
  std::array<dsp::Smoother, MAX_PARAMS> smoothers{};
  float sample_rate = 0;
  float phase = 0;  // of the low-frequency oscillator, in [0, 1)
  bool enabled = false;

  // Never fails: a plugin that does not load, or an unknown type, passes audio unchanged.
  static Insert build(const InsertSpec& spec, std::uint32_t sample_rate);

  // Recomputes the EQ coefficients and compressor constants from params and bands after the
  // caller has written them; no signal state moves.
  void retune();

  // In place, min(left, right) frames; a disabled insert touches neither audio nor state.
  void process(std::span<float> left, std::span<float> right);

  // As process for each insert over its own left[i] and right[i] (all of one length), bit for bit,
  // in any order: equalisers with as many sections, and compressors and limiters, run side by
  // side in the lanes of vector registers.
  static void process_together(std::span<Insert* const> inserts, std::span<const std::span<float>> left,
                               std::span<const std::span<float>> right);
};

// Loads the plugin a "native" spec names (also used for plugin instruments).
std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(
    const InsertSpec& spec, std::uint32_t sample_rate);

}  // namespace native_engine::effects
