#pragma once
// The state of the level-driven inserts: compressor, limiter and noise gate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/dsp/delay_line.h"
#include "engine/effects/insert_catalog.h"

namespace native_engine::effects {

// Compressor and limiter: one gain for both channels, driven by the undelayed input and applied
// to the input delayed by round(0.006 · rate) samples.
struct Compressor {
  dsp::DelayLine left;
  dsp::DelayLine right;
  float threshold = 0;  // dB
  float ratio = 1;
  float knee = 0;  // dB
  float attack = 0;
  float release = 0;
  float makeup = 1;  // linear
  float envelope = 0;  // dB of gain change
  float look_ahead;    // samples
  float sample_rate;

  explicit Compressor(std::uint32_t rate);

  void retune_compressor(const InsertParams& params);
  void retune_limiter(const InsertParams& params);
  void process(std::span<float> l, std::span<float> r);
  // Each compressor over its own left[i] and right[i] (all of one length), bit for bit as process;
  // their envelopes, which go sample by sample, run four side by side in one register.
  static void process_together(std::span<Compressor* const> compressors, std::span<const std::span<float>> left,
                               std::span<const std::span<float>> right);

 private:
  static constexpr std::size_t CHUNK = 64;

  float curve(float x) const;
  // The gain change the static curve asks for at each frame of a chunk, in dB.
  void wanted(std::span<const float> l, std::span<const float> r, std::array<float, CHUNK>& level) const;
  // The chunk delayed and multiplied by the envelope's gains, given in dB.
  void apply(std::span<float> l, std::span<float> r, std::array<float, CHUNK>& level, dsp::DelayLine::Tap tap);
};

struct Gate {
  std::array<float, 256> ring{};
  std::uint8_t position = 0;
  std::size_t count = 0;
  std::size_t interval;
  float gain = 1;
  float target = 1;
  float coefficient = 0;
  float sample_rate;
  bool open = true;

  explicit Gate(std::uint32_t rate);

  // thresholdDb, attackMs, releaseMs, ratio.
  void process(const InsertParams& params, std::span<float> l, std::span<float> r);
};

}  // namespace native_engine::effects
