/*
 * Plays one region pair of one note, block by block. start() turns the pair's generator values
 * into gains, cutoffs and modulation depths and must come before any processing. Each block then
 * moves the envelopes and LFOs, lets the oscillator fill the block at the resulting pitch, and
 * works out the mix gains and sends for its end. Those gains are not applied to the samples here:
 * the mixer reads the previous and current values and ramps between them. The filter is a separate
 * last step, so that several voices can be filtered together.
 */
#include "engine/synth/timbrel/voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/synth/timbrel/generator_type.h"
#include "engine/synth/timbrel/region_ex.h"

namespace timbrel {

namespace gt = generator_type;

// The minimum duration is 2 ms in samples, 88 at 44100 Hz, so that even a very short note is
// heard. It is tested once per block: with blocks of 64, a release can begin no earlier than the
// third block, when the length is 128.
Voice::Voice(std::size_t block_size, int sample_rate)
    : block_size_(block_size),
      sample_rate_(sample_rate),
      block_(block_size, 0.0f),
      oscillator_(sample_rate),
      volume_envelope_(sample_rate),
      modulation_envelope_(sample_rate),
      vib_lfo_(sample_rate, block_size),
      mod_lfo_(sample_rate, block_size),
      filter_(sample_rate),
      minimum_duration_(static_cast<std::size_t>(sample_rate / 500)) {}

void Voice::start(const RegionPair& pair, int channel, int key, int velocity, std::size_t wave_size) {
  exclusive_class_ = pair.instrument_value(gt::exclusive_class);
  channel_ = channel;
  key_ = key;
  velocity_ = velocity;

  // Filter Q below 0 (outside the format's range) would make the filter unstable.
  float q_db = std::max(0.0f, static_cast<float>(pair.value(gt::initial_filter_q)) * 0.1f);
  if (velocity > 0) {
    float attenuation = static_cast<float>(pair.preset().values[gt::initial_attenuation] +
                                           pair.instrument().values[gt::initial_attenuation]);
    // Sums the losses in decibels. An attenuation of 100, an offset of 50 and a Q of 10 dB give -4
    // - 5 - 5 = -14 dB, a gain of about 0.2. A negative offset counts as 0, and the total is
    // capped at 0 dB, so the note gain never exceeds 1.
    float db = -0.4f * attenuation * 0.1f - std::max(0.0f, 0.1f * pair.offset(gt::initial_attenuation)) - 0.5f * q_db;
    note_gain_ = std::pow(10.0f, std::min(db, 0.0f) / 20.0f);
  } else {
    note_gain_ = 0;
  }
  // The value is in cents above 8.176 Hz, the pitch of MIDI key 0: 6900 gives about 440 Hz.
  cutoff_ = 8.176f * std::exp2(static_cast<float>(pair.value(gt::initial_filter_fc)) / 1200.0f);
  resonance_ = std::pow(10.0f, q_db / 20.0f);

  // Pitch depths go from cents to semitones, the unit of the key they are added to. The cutoff
  // depths below stay in cents.
  vib_lfo_to_pitch_ = static_cast<float>(pair.value(gt::vib_lfo_to_pitch)) * 0.01f;
  mod_lfo_to_pitch_ = static_cast<float>(pair.value(gt::mod_lfo_to_pitch)) * 0.01f;
  mod_env_to_pitch_ = static_cast<float>(pair.value(gt::mod_env_to_pitch)) * 0.01f;
  mod_lfo_to_cutoff_ = pair.value(gt::mod_lfo_to_filter_fc);
  mod_env_to_cutoff_ = pair.value(gt::mod_env_to_filter_fc);
  // With no cutoff modulation, the filter coefficients set at the end of start() hold for the
  // whole note.
  dynamic_cutoff_ = mod_lfo_to_cutoff_ != 0 || mod_env_to_cutoff_ != 0;
  mod_lfo_to_volume_ = static_cast<float>(pair.value(gt::mod_lfo_to_volume)) * 0.1f;
  dynamic_volume_ = mod_lfo_to_volume_ > 0.05f;
  // Tenths of a percent become percent here, and fractions for the two sends below: a send of 250
  // becomes 0.25.
  instrument_pan_ = std::clamp(static_cast<float>(pair.value(gt::pan)) * 0.1f, -50.0f, 50.0f);
  instrument_reverb_ = static_cast<float>(pair.value(gt::reverb_effects_send)) * 0.1f * 0.01f;
  instrument_chorus_ = static_cast<float>(pair.value(gt::chorus_effects_send)) * 0.1f * 0.01f;

  region_ex::start_volume_envelope(volume_envelope_, pair, key, velocity);
  region_ex::start_modulation_envelope(modulation_envelope_, pair, key, velocity);
  auto lfo_frequency = [&](int g) { return 8.176 * std::exp2(pair.value(g) / 1200.0); };
  vib_lfo_.start(timecents_to_seconds(pair.value(gt::delay_vib_lfo)), lfo_frequency(gt::freq_vib_lfo));
  mod_lfo_.start(timecents_to_seconds(pair.value(gt::delay_mod_lfo)), lfo_frequency(gt::freq_mod_lfo));
  region_ex::start_oscillator(oscillator_, pair, wave_size);

  // Voices are reused, so the filter's history from the last note has to go before the new one
  // runs through it.
  filter_.clear_buffer();
  filter_.set_low_pass_filter(cutoff_, resonance_);
  smoothed_cutoff_ = cutoff_;
  state_ = State::Playing;
  voice_length_ = 0;
}

bool Voice::process(std::span<const std::int16_t> data, std::span<const Channel, 16> channels) {
  if (!process_unfiltered(data, channels)) return false;
  filter_block();
  return true;
}

bool Voice::process_unfiltered(std::span<const std::int16_t> data, std::span<const Channel, 16> channels) {
  // Ends voices that were killed, started with velocity 0 or are too quiet to matter, before any
  // further work is done.
  if (note_gain_ < 0.001f) return false;
  const auto& ch = channels[static_cast<std::size_t>(channel_)];
  // A requested release waits for the minimum duration and for the hold pedal. Moving to Released
  // makes sure the envelopes and oscillator are released just once.
  if (voice_length_ >= minimum_duration_ && state_ == State::ReleaseRequested && !ch.hold_pedal()) {
    volume_envelope_.release();
    modulation_envelope_.release();
    oscillator_.release();
    state_ = State::Released;
  }
  if (!volume_envelope_.process(block_size_)) return false;
  modulation_envelope_.process(block_size_);
  vib_lfo_.process();
  mod_lfo_.process();

  // A sum in semitones: key 60 with a bend range of 2 and a bend of 0.5 plays at 61. The envelope
  // and LFOs have to be moved first, as their values are read here.
  float pitch = static_cast<float>(key_) +
                (vib_lfo_to_pitch_ + ch.modulation_depth_cents() * 0.01f) * vib_lfo_.value() +
                mod_lfo_to_pitch_ * mod_lfo_.value() + mod_env_to_pitch_ * modulation_envelope_.value() +
                ch.tune() + ch.pitch_bend_range() * ch.pitch_bend();
  if (!oscillator_.process(data, block_, pitch)) return false;

  if (dynamic_cutoff_) {
    float cents = static_cast<float>(mod_lfo_to_cutoff_) * mod_lfo_.value() +
                  static_cast<float>(mod_env_to_cutoff_) * modulation_envelope_.value();
    float target = std::exp2(cents / 1200.0f) * cutoff_;
    // The cutoff moves at most one octave per block, which avoids abrupt filter changes: from 1000
    // Hz towards 5000 Hz it goes to 2000, 4000, then 5000.
    smoothed_cutoff_ = std::clamp(target, 0.5f * smoothed_cutoff_, 2.0f * smoothed_cutoff_);
    filter_.set_low_pass_filter(smoothed_cutoff_, resonance_);
  }

  // Saved before the new values overwrite them, since the mixer's ramp starts where the last
  // block's ended.
  previous_mix_gain_left_ = current_mix_gain_left_;
  previous_mix_gain_right_ = current_mix_gain_right_;
  previous_reverb_send_ = current_reverb_send_;
  previous_chorus_send_ = current_chorus_send_;

  float loudness = ch.volume() * ch.expression();
  // Loudness is squared, so half volume at full expression gives a quarter of the gain.
  float mix_gain = note_gain_ * loudness * loudness * volume_envelope_.value();
  if (dynamic_volume_) mix_gain *= std::pow(10.0f, mod_lfo_to_volume_ * mod_lfo_.value() / 20.0f);
  // Maps pan -50 to 50 onto 0 to a quarter turn. The centre gives 45 degrees, where both sides get
  // 0.707, so the power stays equal across the field. Channel and instrument pan add up, and sums
  // past either end go fully to that side.
  float angle = std::numbers::pi_v<float> / 200.0f * (ch.pan_percent() + instrument_pan_ + 50.0f);
  if (angle <= 0.0f) {
    current_mix_gain_left_ = mix_gain;
    current_mix_gain_right_ = 0;
  } else if (angle >= std::numbers::pi_v<float> / 2.0f) {
    current_mix_gain_left_ = 0;
    current_mix_gain_right_ = mix_gain;
  } else {
    if (angle != pan_angle_) {
      pan_angle_ = angle;
      pan_cos_ = std::cos(angle);
      pan_sin_ = std::sin(angle);
    }
    current_mix_gain_left_ = mix_gain * pan_cos_;
    current_mix_gain_right_ = mix_gain * pan_sin_;
  }
  current_reverb_send_ = std::clamp(instrument_reverb_ + ch.reverb_send(), 0.0f, 1.0f);
  current_chorus_send_ = std::clamp(instrument_chorus_ + ch.chorus_send(), 0.0f, 1.0f);
  // On the first block the previous values belong to an earlier note or are zero, so the ramp is
  // made flat and the attack is left to the envelope.
  if (voice_length_ == 0) {
    previous_mix_gain_left_ = current_mix_gain_left_;
    previous_mix_gain_right_ = current_mix_gain_right_;
    previous_reverb_send_ = current_reverb_send_;
    previous_chorus_send_ = current_chorus_send_;
  }
  voice_length_ += block_size_;
  return true;
}

}  // namespace timbrel
