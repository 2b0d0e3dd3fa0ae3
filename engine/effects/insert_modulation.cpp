/*
 * Sweeps a delay, a chain of allpass filters or a gain with one sine oscillator, in place on a
 * left and a right block. Each loop takes the sine at the stored phase and then advances it, so
 * the phase kept in the insert carries the sweep across blocks. The loops run over l.size(), so r
 * must hold at least as many samples.
 */
#include "engine/effects/insert_modulation.h"

#include <cmath>

#include "engine/effects/insert_signal.h"

namespace native_engine::effects {
namespace {

// Chorus and flanger differ only in feedback and the flanger's floor of 128 samples.
void modulated_delay(Insert& in, dsp::DelayLine& left, dsp::DelayLine& right, bool flanger,
                     std::span<float> l, std::span<float> r) {
  auto& s = in.smoothers;
  const float longest = static_cast<float>(left.length() - 2);
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float rate_hz = s[0].step();
    const float depth_ms = s[1].step();
    const float delay_ms = s[2].step();
    // Slot 3 is feedback for a flanger but mix for a chorus, following each type's row order in
    // the catalog.
    const float feedback = flanger ? s[3].step() : 0.0f;
    const float mix = flanger ? s[4].step() : s[3].step();
    const float lfo = std::sin(TWO_PI * in.phase);
    in.phase = advance_phase(in.phase, rate_hz, in.sample_rate);
    // At 48000 Hz a flanger with delay 1 ms and depth 2 ms has d = 144 at the sine's peak and
    // reads at 143; where the sine is 0, d = 48 is raised to 128. A chorus whose depth exceeds its
    // delay can make d negative, and the read position then stops at 0.
    float d = (delay_ms + depth_ms * lfo) / 1000 * in.sample_rate;
    if (flanger) d = std::fmax(d, 128.0f);
    const float delay = std::fmin(longest, std::fmax(0.0f, d - 1));
    const float tap_l = left.read(delay);
    // Needs the dry l[i], so it must come before the mix overwrites it.
    left.write(l[i] + feedback * tap_l);
    l[i] = equal_power_mix(l[i], tap_l, mix);
    const float tap_r = right.read(delay);
    right.write(r[i] + feedback * tap_r);
    r[i] = equal_power_mix(r[i], tap_r, mix);
  }
}

}  // namespace

void process_chorus(Insert& insert, kinds::Chorus& chorus, std::span<float> l, std::span<float> r) {
  modulated_delay(insert, chorus.left, chorus.right, false, l, r);
}

void process_flanger(Insert& insert, kinds::Flanger& flanger, std::span<float> l,
                     std::span<float> r) {
  modulated_delay(insert, flanger.left, flanger.right, true, l, r);
}

void process_phaser(Insert& in, kinds::Phaser& ph, std::span<float> l, std::span<float> r) {
  auto& s = in.smoothers;
  // Rounds to an even count, 5 giving 6, then limits it to the 12 sections. It is read from
  // params, not a smoother, so it stays fixed within a block.
  const float stages = std::round(in.params[2] / 2) * 2;
  const auto n = static_cast<std::size_t>(std::fmin(std::fmax(2.0f, stages), 12.0f));
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float rate_hz = s[0].step();
    const float depth = s[1].step();
    const float feedback = s[3].step();
    const float base = s[4].step();
    const float mix = s[5].step();
    // Because i restarts at 0 in each call, all n sections get coefficients before use, even when
    // n has just grown.
    if (i % 16 == 0) {
      const float f = base * (1 + depth * std::sin(TWO_PI * in.phase));
      const auto c = dsp::biquad_coefficients(dsp::FilterKind::Allpass, f, 0.5f, 0, in.sample_rate);
      for (std::size_t k = 0; k < n; ++k) ph.sections[k].coefficients = c;
    }
    in.phase = advance_phase(in.phase, rate_hz, in.sample_rate);
    float yl = l[i] + ph.feedback_left * feedback;
    float yr = r[i] + ph.feedback_right * feedback;
    for (std::size_t k = 0; k < n; ++k) {
      yl = ph.sections[k].step_left(yl);
      yr = ph.sections[k].step_right(yr);
    }
    ph.feedback_left = yl;
    ph.feedback_right = yr;
    l[i] = equal_power_mix(l[i], yl, mix);
    r[i] = equal_power_mix(r[i], yr, mix);
  }
}

void process_tremolo(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float rate_hz = in.smoothers[0].step();
    const float depth = in.smoothers[1].step();
    // Swings between 1 - depth and 1, so depth 0.5 gives gains from 0.5 to 1 and no boost.
    const float g = 1 - depth / 2 + (depth / 2) * std::sin(TWO_PI * in.phase);
    in.phase = advance_phase(in.phase, rate_hz, in.sample_rate);
    l[i] *= g;
    r[i] *= g;
  }
}

}  // namespace native_engine::effects
