#pragma once
// One sounding region pair of one note: envelopes, LFOs, oscillator, filter, gains and sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/synth/timbrel/bi_quad_filter.h"
#include "engine/synth/timbrel/channel.h"
#include "engine/synth/timbrel/lfo.h"
#include "engine/synth/timbrel/modulation_envelope.h"
#include "engine/synth/timbrel/oscillator.h"
#include "engine/synth/timbrel/region_pair.h"
#include "engine/synth/timbrel/volume_envelope.h"

namespace timbrel {

class Voice {
 public:
  enum class State { Playing, ReleaseRequested, Released };

  Voice(std::size_t block_size, int sample_rate);

  // wave_size: the number of samples of the bank the voice will read.
  void start(const RegionPair& pair, int channel, int key, int velocity, std::size_t wave_size);
  // Renders one block; false when the voice has ended.
  bool process(std::span<const std::int16_t> data, std::span<const Channel, 16> channels);
  // All of process() but the filter, which the caller then runs (filter_block(), or several
  // voices' filters side by side); false when the voice has ended.
  bool process_unfiltered(std::span<const std::int16_t> data, std::span<const Channel, 16> channels);
  void filter_block() { filter_.process(block_); }
  BiQuadFilter& filter() { return filter_; }
  std::span<float> block() { return block_; }

  void request_release() { if (state_ == State::Playing) state_ = State::ReleaseRequested; }
  void kill() { note_gain_ = 0; }

  std::span<const float> block() const { return block_; }
  int exclusive_class() const { return exclusive_class_; }
  int channel() const { return channel_; }
  int key() const { return key_; }
  int velocity() const { return velocity_; }
  State state() const { return state_; }
  float note_gain() const { return note_gain_; }
  float priority() const { return note_gain_ < 0.001f ? 0.0f : volume_envelope_.priority(); }
  std::uint64_t voice_length() const { return voice_length_; }

  float previous_mix_gain_left() const { return previous_mix_gain_left_; }
  float previous_mix_gain_right() const { return previous_mix_gain_right_; }
  float current_mix_gain_left() const { return current_mix_gain_left_; }
  float current_mix_gain_right() const { return current_mix_gain_right_; }
  float previous_reverb_send() const { return previous_reverb_send_; }
  float current_reverb_send() const { return current_reverb_send_; }
  float previous_chorus_send() const { return previous_chorus_send_; }
  float current_chorus_send() const { return current_chorus_send_; }

  const BiQuadFilter& filter() const { return filter_; }
  float smoothed_cutoff() const { return smoothed_cutoff_; }
  float resonance() const { return resonance_; }

 private:
  std::size_t block_size_;
  int sample_rate_;
  std::vector<float> block_;
  Oscillator oscillator_;
  VolumeEnvelope volume_envelope_;
  ModulationEnvelope modulation_envelope_;
  Lfo vib_lfo_;
  Lfo mod_lfo_;
  BiQuadFilter filter_;

  int exclusive_class_ = 0, channel_ = 0, key_ = 0, velocity_ = 0;
  float note_gain_ = 0;
  float cutoff_ = 0, resonance_ = 1, smoothed_cutoff_ = 0;
  float vib_lfo_to_pitch_ = 0, mod_lfo_to_pitch_ = 0, mod_env_to_pitch_ = 0;
  int mod_lfo_to_cutoff_ = 0, mod_env_to_cutoff_ = 0;
  bool dynamic_cutoff_ = false;
  float mod_lfo_to_volume_ = 0;
  bool dynamic_volume_ = false;
  float instrument_pan_ = 0, instrument_reverb_ = 0, instrument_chorus_ = 0;
  float previous_mix_gain_left_ = 0, previous_mix_gain_right_ = 0;
  float current_mix_gain_left_ = 0, current_mix_gain_right_ = 0;
  float previous_reverb_send_ = 0, previous_chorus_send_ = 0;
  float current_reverb_send_ = 0, current_chorus_send_ = 0;
  // The pan angle of the last block and its cosine and sine, worked out again only when it moves.
  float pan_angle_ = 0, pan_cos_ = 1, pan_sin_ = 0;
  std::uint64_t voice_length_ = 0;
  std::size_t minimum_duration_;
  State state_ = State::Playing;
};

}  // namespace timbrel
