#pragma once
// Modulation envelope: the same stages as the volume envelope, all linear.

#include <cstdint>

#include "engine/synth/timbrel/envelope_stage.h"

namespace timbrel {

class ModulationEnvelope {
 public:
  explicit ModulationEnvelope(int sample_rate) : clock_(sample_rate) {}

  void start(const EnvelopeTimes& times);
  // Advances by n samples; whether the value is above 0.001.
  bool process(std::size_t n);
  void release();

  float value() const { return value_; }

 private:
  EnvelopeClock clock_;
  double attack_slope_ = 0, decay_slope_ = 0, release_slope_ = 0;
  double decay_end_ = 0, release_end_ = 0, release_time_ = 0;
  float sustain_level_ = 0, release_level_ = 0, value_ = 0;
};

}  // namespace timbrel
