#pragma once
// The stages both envelopes move through, and the time keeping they share.

#include <cstddef>
#include <cstdint>

namespace timbrel {

enum class EnvelopeStage { Delay, Attack, Hold, Decay, Release };

// Stage lengths in seconds and the sustain level, fixed when a note starts.
struct EnvelopeTimes {
  double delay, attack, hold, decay, release;
  float sustain_level;
};

// The sample clock and stage changes both envelopes share. Stages move forward through delay,
// attack and hold as their times pass; release is entered by the envelope and left only by a restart.
class EnvelopeClock {
 public:
  explicit EnvelopeClock(int sample_rate) : sample_rate_(sample_rate) {}

  void restart(const EnvelopeTimes& t) {
    attack_start_ = t.delay;
    hold_start_ = t.delay + t.attack;
    decay_start_ = hold_start_ + t.hold;
    processed_samples_ = 0;
    stage_ = EnvelopeStage::Delay;
  }
  // Advances by n samples and returns the time in seconds.
  double advance(std::size_t n) {
    processed_samples_ += n;
    double t = now();
    while (true) {
      if (stage_ == EnvelopeStage::Delay && t >= attack_start_) stage_ = EnvelopeStage::Attack;
      else if (stage_ == EnvelopeStage::Attack && t >= hold_start_) stage_ = EnvelopeStage::Hold;
      else if (stage_ == EnvelopeStage::Hold && t >= decay_start_) stage_ = EnvelopeStage::Decay;
      else return t;
    }
  }
  void enter_release() { stage_ = EnvelopeStage::Release; }
  double now() const { return static_cast<double>(processed_samples_) / sample_rate_; }
  EnvelopeStage stage() const { return stage_; }
  double attack_start() const { return attack_start_; }
  double decay_start() const { return decay_start_; }

 private:
  double attack_start_ = 0, hold_start_ = 0, decay_start_ = 0;
  std::uint64_t processed_samples_ = 0;
  int sample_rate_;
  EnvelopeStage stage_ = EnvelopeStage::Delay;
};

// Seconds from time cents.
double timecents_to_seconds(double x);

}  // namespace timbrel
