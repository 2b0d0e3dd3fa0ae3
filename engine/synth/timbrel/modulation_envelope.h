#pragma once
// Modulation envelope: the same stages as the volume envelope, all linear.

#include <cstdint>

#include "engine/synth/timbrel/envelope_stage.h"

namespace timbrel {

class ModulationEnvelope {
 public:
  explicit ModulationEnvelope(int sample_rate) : sample_rate_(sample_rate) {}

  void start(const EnvelopeTimes& times);
  // Advances by n samples; whether the value is above 0.001.
  bool process(std::size_t n);
  void release();

  float value() const { return value_; }

 private:
  double attack_slope_ = 0, decay_slope_ = 0, release_slope_ = 0;
  double attack_start_ = 0, hold_start_ = 0, decay_start_ = 0, decay_end_ = 0, release_end_ = 0;
  double release_time_ = 0;
  std::uint64_t processed_samples_ = 0;
  int sample_rate_;
  float sustain_level_ = 0, release_level_ = 0, value_ = 0;
  EnvelopeStage stage_ = EnvelopeStage::Delay;
};

}  // namespace timbrel
