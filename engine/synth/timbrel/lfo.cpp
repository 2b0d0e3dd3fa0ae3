/*
 * Produces a triangle between -1 and 1 that rises from zero once the delay has passed; start sets
 * the timing and each process call moves time on by one block.
 */
#include "engine/synth/timbrel/lfo.h"

#include <cmath>

namespace timbrel {

void Lfo::start(double delay, double frequency) {
  // A frequency this low leaves the value at 0 and avoids dividing by zero.
  active_ = frequency > 0.001;
  delay_ = delay;
  period_ = active_ ? 1.0 / frequency : 0.0;
  processed_samples_ = 0;
  value_ = 0;
}

void Lfo::process() {
  if (!active_) return;
  processed_samples_ += block_size_;
  double t = static_cast<double>(processed_samples_) / sample_rate_;
  if (t < delay_) {
    value_ = 0;
    return;
  }
  // Phase is the place in the period, 0 to 1: 0.6 gives 4 * (0.5 - 0.6) = -0.4.
  double phase = std::fmod(t - delay_, period_) / period_;
  if (phase < 0.25) value_ = static_cast<float>(4 * phase);
  else if (phase < 0.75) value_ = static_cast<float>(4 * (0.5 - phase));
  else value_ = static_cast<float>(4 * (phase - 1));
}

}  // namespace timbrel
