#include "engine/synth/timbrel/volume_envelope.h"

#include <algorithm>
#include <cmath>

namespace timbrel {

double timecents_to_seconds(double x) { return std::exp2(x / 1200.0); }

namespace {

// e^x, or 0 below the level at which a voice is inaudible.
double cut_exp(double x) { return x < -6.9077554 ? 0.0 : std::exp(x); }

}  // namespace

void VolumeEnvelope::start(const EnvelopeTimes& t) {
  sustain_level_ = t.sustain_level;
  attack_slope_ = 1.0 / t.attack;
  decay_slope_ = -9.226 / t.decay;
  release_slope_ = -9.226 / t.release;
  attack_start_ = t.delay;
  hold_start_ = t.delay + t.attack;
  decay_start_ = hold_start_ + t.hold;
  release_start_ = 0;
  processed_samples_ = 0;
  release_level_ = 0;
  value_ = 0;
  stage_ = EnvelopeStage::Delay;
  process(0);
}

bool VolumeEnvelope::process(std::size_t n) {
  processed_samples_ += n;
  double t = static_cast<double>(processed_samples_) / sample_rate_;
  stage_ = advance_stage(stage_, t, attack_start_, hold_start_, decay_start_);
  switch (stage_) {
    case EnvelopeStage::Delay:
      value_ = 0;
      priority_ = 4;
      return true;
    case EnvelopeStage::Attack:
      value_ = static_cast<float>((t - attack_start_) * attack_slope_);
      priority_ = 3 + value_;
      return true;
    case EnvelopeStage::Hold:
      value_ = 1;
      priority_ = 3;
      return true;
    case EnvelopeStage::Decay:
      value_ = std::max(static_cast<float>(cut_exp(decay_slope_ * (t - decay_start_))), sustain_level_);
      priority_ = 1 + value_;
      return value_ > 0.001f;
    case EnvelopeStage::Release:
      value_ = release_level_ * static_cast<float>(cut_exp(release_slope_ * (t - release_start_)));
      priority_ = value_;
      return value_ > 0.001f;
  }
  return false;
}

void VolumeEnvelope::release() {
  stage_ = EnvelopeStage::Release;
  release_start_ = static_cast<double>(processed_samples_) / sample_rate_;
  release_level_ = value_;
}

}  // namespace timbrel
