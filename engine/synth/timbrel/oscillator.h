#pragma once
// Plays a region's sample at any pitch, with linear interpolation and loops.

#include <cstdint>
#include <limits>
#include <span>

namespace timbrel {

class Oscillator {
 public:
  enum class LoopMode { NoLoop, Continuous, LoopUntilNoteOff };

  struct Settings {
    std::int32_t start, end, loop_start, loop_end;
    std::int32_t root_key;
    float tune;
    float pitch_change_per_key;
    std::int32_t sample_rate;
    LoopMode loop_mode;
  };

  explicit Oscillator(int synthesizer_sample_rate) : synthesizer_sample_rate_(synthesizer_sample_rate) {}

  // wave_size: the number of samples in the bank, which every read stays below.
  void start(const Settings& settings, std::size_t wave_size);
  // Fills the block; false when a sample that does not loop had already ended.
  bool process(std::span<const std::int16_t> data, std::span<float> block, float pitch);
  void release();

 private:
  std::int64_t position_ = 0;
  // The step per output sample, in the position's fixed point, and the pitch it was made for.
  std::int64_t step_ = 0;
  float stepped_pitch_ = std::numeric_limits<float>::quiet_NaN();
  int synthesizer_sample_rate_;
  std::int32_t start_ = 0, end_ = 0, loop_start_ = 0, loop_end_ = 0;
  std::int32_t root_key_ = 60;
  float tune_ = 0.0f;
  float pitch_change_per_key_ = 1.0f;
  float sample_rate_ratio_ = 1.0f;
  LoopMode loop_mode_ = LoopMode::NoLoop;
  bool looping_ = false;
};

}  // namespace timbrel
