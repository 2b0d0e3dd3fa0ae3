#pragma once
// Volume envelope: linear attack, exponential decay and release.

#include <cstdint>

#include "engine/synth/timbrel/envelope_stage.h"

namespace timbrel {

class VolumeEnvelope {
 public:
  explicit VolumeEnvelope(int sample_rate) : clock_(sample_rate) {}

  void start(const EnvelopeTimes& times);
  // Advances by n samples; false once the voice has become inaudible.
  bool process(std::size_t n);
  void release();

  float value() const { return value_; }
  float priority() const { return priority_; }
  EnvelopeStage stage() const { return clock_.stage(); }

 private:
  EnvelopeClock clock_;
  double attack_slope_ = 0, decay_slope_ = 0, release_slope_ = 0;
  double release_start_ = 0;
  float sustain_level_ = 0, release_level_ = 0, value_ = 0, priority_ = 0;
};

}  // namespace timbrel
