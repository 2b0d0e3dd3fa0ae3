/*
 * Translates the generator values of a region pair into the units that the oscillator and the
 * envelopes take: seconds, linear levels and semitones. Most values are the sum of preset,
 * instrument and modulators through value(), while the sample modes and the root key come from the
 * instrument alone. Each function fills a settings struct and hands it to the object's start in
 * one call.
 */
#include "engine/synth/timbrel/region_ex.h"

#include <algorithm>
#include <cmath>

#include "engine/synth/timbrel/generator_type.h"

namespace timbrel::region_ex {

namespace gt = generator_type;

namespace {

// Keys and velocities from outside 0..127 would stretch times without bound.
int midi_value(int v) { return std::clamp(v, 0, 127); }

// A time in timecents, doubled for each 1200 steps. Key 60 leaves it as it is; with per_key 100,
// key 48 gives 12 * 100 = 1200 and twice the time, key 72 half of it. The product is 64-bit
// because a summed per_key value can be large.
double key_scaled(const RegionPair& pair, int time, int per_key, int key) {
  auto steps = static_cast<double>((60 - key) * static_cast<std::int64_t>(pair.value(per_key)));
  return timecents_to_seconds(pair.value(time)) * std::exp2(steps / 1200.0);
}

}  // namespace

void start_oscillator(Oscillator& oscillator, const RegionPair& pair, std::size_t wave_size) {
  const auto& region = pair.instrument();
  auto modes = pair.instrument_value(gt::sample_modes);
  auto root = pair.instrument_value(gt::overriding_root_key);
  // A root key of -1 means no override, so the sample's own pitch is used. Tuning is in semitones:
  // coarse 1 with fine 50 and no correction gives 1.5. A scale tuning of 100 gives one semitone
  // per key. Modes other than 1 and 3 play without a loop.
  Oscillator::Settings s{
      .start = region.start(),
      .end = region.end(),
      .loop_start = region.start_loop(),
      .loop_end = region.end_loop(),
      .root_key = root != -1 ? root : region.sample_original_pitch,
      .tune = static_cast<float>(pair.value(gt::coarse_tune)) +
              static_cast<float>(pair.value(gt::fine_tune) + region.sample_pitch_correction) * 0.01f,
      .pitch_change_per_key = static_cast<float>(pair.value(gt::scale_tuning)) * 0.01f,
      .sample_rate = region.sample_sample_rate,
      .loop_mode = modes == 1   ? Oscillator::LoopMode::Continuous
                   : modes == 3 ? Oscillator::LoopMode::LoopUntilNoteOff
                                : Oscillator::LoopMode::NoLoop,
  };
  oscillator.start(s, wave_size);
}

void start_volume_envelope(VolumeEnvelope& envelope, const RegionPair& pair, int key, int) {
  key = midi_value(key);
  // Sustain is an attenuation in tenths of a decibel: 200 gives 10^-1 = 0.1, and a negative sum is
  // held at full level. The release lasts at least 0.01 seconds.
  EnvelopeTimes t{
      .delay = timecents_to_seconds(pair.value(gt::delay_vol_env)),
      .attack = timecents_to_seconds(pair.value(gt::attack_vol_env)),
      .hold = key_scaled(pair, gt::hold_vol_env, gt::keynum_to_vol_env_hold, key),
      .decay = key_scaled(pair, gt::decay_vol_env, gt::keynum_to_vol_env_decay, key),
      .release = std::max(0.01, timecents_to_seconds(pair.value(gt::release_vol_env))),
      .sustain_level = std::min(1.0f, static_cast<float>(std::pow(10.0, -pair.value(gt::sustain_vol_env) / 200.0))),
  };
  envelope.start(t);
}

void start_modulation_envelope(ModulationEnvelope& envelope, const RegionPair& pair, int key, int velocity) {
  key = midi_value(key);
  velocity = midi_value(velocity);
  // A harder note shortens the attack: velocity 1 keeps the full time, 127 leaves 18/144, an
  // eighth of it. Sustain is a drop in tenths of a percent, so 250 gives a level of 0.75.
  EnvelopeTimes t{
      .delay = timecents_to_seconds(pair.value(gt::delay_mod_env)),
      .attack = timecents_to_seconds(pair.value(gt::attack_mod_env)) * (145 - velocity) / 144.0,
      .hold = key_scaled(pair, gt::hold_mod_env, gt::keynum_to_mod_env_hold, key),
      .decay = key_scaled(pair, gt::decay_mod_env, gt::keynum_to_mod_env_decay, key),
      .release = timecents_to_seconds(pair.value(gt::release_mod_env)),
      .sustain_level = std::clamp(1.0f - static_cast<float>(pair.value(gt::sustain_mod_env)) / 1000.0f, 0.0f, 1.0f),
  };
  envelope.start(t);
}

}  // namespace timbrel::region_ex
