/*
 * Computes the envelope value straight from the clock's time instead of adding up steps, so block
 * sizes leave no drift. The clock picks the stage, and process applies that stage's line.
 */
#include "engine/synth/timbrel/modulation_envelope.h"

#include <algorithm>

namespace timbrel {

void ModulationEnvelope::start(const EnvelopeTimes& t) {
  clock_.restart(t);
  sustain_level_ = t.sustain_level;
  attack_slope_ = 1.0 / t.attack;
  decay_slope_ = 1.0 / t.decay;
  release_slope_ = 1.0 / t.release;
  decay_end_ = clock_.decay_start() + t.decay;
  release_time_ = t.release;
  release_end_ = t.release;
  release_level_ = 0;
  value_ = 0;
  // Sets the value for time zero, passing at once through leading stages of no length.
  process(0);
}

bool ModulationEnvelope::process(std::size_t n) {
  double t = clock_.advance(n);
  switch (clock_.stage()) {
    case EnvelopeStage::Delay:
      value_ = 0;
      return true;
    case EnvelopeStage::Attack:
      value_ = static_cast<float>((t - clock_.attack_start()) * attack_slope_);
      return true;
    case EnvelopeStage::Hold:
      value_ = 1;
      return true;
    case EnvelopeStage::Decay:
      // Falls from 1 and stops at the sustain level: 0.5 s into a 2 s decay it is 0.75, unless
      // sustain is higher.
      value_ = std::max(static_cast<float>((decay_end_ - t) * decay_slope_), sustain_level_);
      return value_ > 0.001f;
    case EnvelopeStage::Release:
      value_ = std::max(0.0f, static_cast<float>((release_end_ - t) * release_level_ * release_slope_));
      return value_ > 0.001f;
  }
  return false;
}

void ModulationEnvelope::release() {
  clock_.enter_release();
  release_end_ = clock_.now() + release_time_;
  // Release starts from the last computed value, even in mid-attack. From 0.6 with a 2 s release,
  // 0.5 s later gives 1.5 * 0.6 * 0.5 = 0.45.
  release_level_ = value_;
}

}  // namespace timbrel
