/*
 * Computes a voice's gain over time. start() restarts the clock and turns the stage times into
 * slopes; each process() call then moves the clock and derives the gain from the time since the
 * current stage began. release() keeps the gain of that moment as the level from which the fade
 * starts.
 */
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
  clock_.restart(t);
  sustain_level_ = t.sustain_level;
  attack_slope_ = 1.0 / t.attack;
  // With a decay of 2 s the slope is -4.613 per second, so the curve crosses 0.001 after about 1.5
  // s.
  decay_slope_ = -9.226 / t.decay;
  release_slope_ = -9.226 / t.release;
  release_start_ = 0;
  release_level_ = 0;
  value_ = 0;
  process(0);
}

bool VolumeEnvelope::process(std::size_t n) {
  double t = clock_.advance(n);
  switch (clock_.stage()) {
    case EnvelopeStage::Delay:
      value_ = 0;
      // Priorities fall by stage: 4 in delay, 3 to 4 in attack, 3 in hold, 1 to 2 in decay, then
      // the bare gain in release.
      priority_ = 4;
      return true;
    case EnvelopeStage::Attack:
      value_ = static_cast<float>((t - clock_.attack_start()) * attack_slope_);
      priority_ = 3 + value_;
      return true;
    case EnvelopeStage::Hold:
      value_ = 1;
      priority_ = 3;
      return true;
    case EnvelopeStage::Decay:
      value_ = std::max(static_cast<float>(cut_exp(decay_slope_ * (t - clock_.decay_start()))), sustain_level_);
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
  clock_.enter_release();
  release_start_ = clock_.now();
  release_level_ = value_;
}

}  // namespace timbrel
