#pragma once
// The stages both envelopes move through, and the time keeping they share.

#include <cstdint>

namespace timbrel {

enum class EnvelopeStage { Delay, Attack, Hold, Decay, Release };

// Stage lengths in seconds and the sustain level, fixed when a note starts.
struct EnvelopeTimes {
  double delay, attack, hold, decay, release;
  float sustain_level;
};

// Advances through delay, attack and hold as the times pass; release is left only by a restart.
inline EnvelopeStage advance_stage(EnvelopeStage stage, double t, double attack_start, double hold_start,
                                   double decay_start) {
  while (true) {
    if (stage == EnvelopeStage::Delay && t >= attack_start) stage = EnvelopeStage::Attack;
    else if (stage == EnvelopeStage::Attack && t >= hold_start) stage = EnvelopeStage::Hold;
    else if (stage == EnvelopeStage::Hold && t >= decay_start) stage = EnvelopeStage::Decay;
    else return stage;
  }
}

// Seconds from time cents.
double timecents_to_seconds(double x);

}  // namespace timbrel
