#include "engine/synth/timbrel/modulation_envelope.h"

#include <algorithm>

namespace timbrel {

void ModulationEnvelope::start(const EnvelopeTimes& t) {
  sustain_level_ = t.sustain_level;
  attack_slope_ = 1.0 / t.attack;
  decay_slope_ = 1.0 / t.decay;
  release_slope_ = 1.0 / t.release;
  attack_start_ = t.delay;
  hold_start_ = t.delay + t.attack;
  decay_start_ = hold_start_ + t.hold;
  decay_end_ = decay_start_ + t.decay;
  release_time_ = t.release;
  release_end_ = t.release;
  processed_samples_ = 0;
  release_level_ = 0;
  value_ = 0;
  stage_ = EnvelopeStage::Delay;
  process(0);
}

bool ModulationEnvelope::process(std::size_t n) {
  processed_samples_ += n;
  double t = static_cast<double>(processed_samples_) / sample_rate_;
  stage_ = advance_stage(stage_, t, attack_start_, hold_start_, decay_start_);
  switch (stage_) {
    case EnvelopeStage::Delay:
      value_ = 0;
      return true;
    case EnvelopeStage::Attack:
      value_ = static_cast<float>((t - attack_start_) * attack_slope_);
      return true;
    case EnvelopeStage::Hold:
      value_ = 1;
      return true;
    case EnvelopeStage::Decay:
      value_ = std::max(static_cast<float>((decay_end_ - t) * decay_slope_), sustain_level_);
      return value_ > 0.001f;
    case EnvelopeStage::Release:
      value_ = std::max(0.0f, static_cast<float>((release_end_ - t) * release_level_ * release_slope_));
      return value_ > 0.001f;
  }
  return false;
}

void ModulationEnvelope::release() {
  stage_ = EnvelopeStage::Release;
  release_end_ = static_cast<double>(processed_samples_) / sample_rate_ + release_time_;
  release_level_ = value_;
}

}  // namespace timbrel
