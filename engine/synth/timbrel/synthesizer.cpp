/*
 * Turns MIDI events into voices and mixes those voices into stereo output, one fixed-size block at
 * a time. An event changes channel or voice state at once but is heard from the next block on,
 * since render() first hands out what is left of the block already mixed. render_block() advances
 * the voice pool, adds each voice to the dry mix and the effect inputs with gains that ramp across
 * the block, then runs chorus and reverb on the sums. Notes find their preset through a sorted
 * table built in the constructor, with fallbacks for banks and patches the SoundFont lacks.
 */
#include "engine/synth/timbrel/synthesizer.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "engine/synth/timbrel/region_pair.h"

namespace timbrel {

namespace {

std::array<Channel, 16> make_channels() {
  return {Channel(0), Channel(1), Channel(2),  Channel(3),  Channel(4),  Channel(5),  Channel(6),  Channel(7),
          Channel(8), Channel(9), Channel(10), Channel(11), Channel(12), Channel(13), Channel(14), Channel(15)};
}

bool valid_channel(int channel) { return channel >= 0 && channel < 16; }

// Keys and velocities from projects can be any byte: each plays as its nearest MIDI value, so the
// regions' 0..127 ranges and the envelopes' velocity terms always see what they expect.
int midi_value(int value) { return std::clamp(value, 0, 127); }

// Puts the bank above the low 16 bits, so ids sort by bank and then by patch: bank 1, patch 5
// gives 65541, and bank 128, patch 0 gives 0x800000. The sum is unsigned so that an odd bank
// number wraps instead of overflowing a signed integer.
std::int32_t preset_id(std::int32_t bank, std::int32_t patch) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(bank) << 16) + static_cast<std::uint32_t>(patch));
}

// One destination of a voice's block, with its gain at the block's first sample and its change
// per sample.
struct Ramp {
  float* destination;
  float start;
  float step;
};

// The ramp from a previous gain p to a current gain c: nothing when both are below 0.001 (the
// samples then go to discard, which no one reads), c throughout when they are within 0.001 of each
// other, else p + i × (c − p) / block size at sample i, not reaching c at the block's end.
Ramp ramp(float* destination, float* discard, float previous, float current, float inverse_block_size) {
  // The discard buffer stands in for a null pointer, so add_ramped can write every destination
  // without a branch.
  if (std::max(previous, current) < 0.001f) return {discard, 0.0f, 0.0f};
  if (std::fabs(current - previous) < 0.001f) return {destination, current, 0.0f};  // c + i × 0 is c
  // From 0.5 to 0.3 over 64 samples the step is -0.003125, so sample 63 has gain 0.303125. The
  // next block starts its ramp at 0.3, which continues the line without a jump.
  return {destination, previous, (current - previous) * inverse_block_size};
}

// Adds the source into every destination with its ramp, in one pass over the source: four
// samples at a time, each lane doing the scalar arithmetic of the ramp.
template <std::size_t D>
void add_ramped(const float* source, const std::array<Ramp, D>& ramps, std::size_t n) {
  __m128 start[D];
  __m128 step[D];
  for (std::size_t r = 0; r < D; ++r) {
    start[r] = _mm_set1_ps(ramps[r].start);
    step[r] = _mm_set1_ps(ramps[r].step);
  }
  // The block size need not be a multiple of four: with n = 10 the vector loop covers samples 0 to
  // 7 and the scalar loop at the end covers 8 and 9.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Unaligned loads and stores, because a vector<float> does not promise the 16-byte alignment
    // the aligned forms demand.
    const __m128 x = _mm_loadu_ps(source + i);
    const auto f = static_cast<float>(i);
    const __m128 at = _mm_setr_ps(f, f + 1, f + 2, f + 3);  // exact: block sizes stay far below 2^24
    for (std::size_t r = 0; r < D; ++r) {
      float* d = ramps[r].destination + i;
      const __m128 gain = _mm_add_ps(start[r], _mm_mul_ps(at, step[r]));
      _mm_storeu_ps(d, _mm_add_ps(_mm_loadu_ps(d), _mm_mul_ps(x, gain)));
    }
  }
  for (; i < n; ++i) {
    const auto at = static_cast<float>(i);
    for (const Ramp& r : ramps) r.destination[i] += source[i] * (r.start + at * r.step);
  }
}

void add_scaled(std::span<const float> source, std::span<float> destination, float gain) {
  auto n = std::min(source.size(), destination.size());
  for (std::size_t i = 0; i < n; ++i) destination[i] += source[i] * gain;
}

}  // namespace

// Every buffer holds exactly one block, so the effects run once per rendered block. The reverb
// takes a mono input while the chorus keeps left and right apart.
Effects::Effects(int sample_rate, std::size_t block_size)
    : reverb(sample_rate),
      reverb_input(block_size),
      reverb_output_left(block_size),
      reverb_output_right(block_size),
      chorus(sample_rate, 0.002, 0.0019, 0.4),
      chorus_input_left(block_size),
      chorus_input_right(block_size),
      chorus_output_left(block_size),
      chorus_output_right(block_size) {}

// Checks the limits, which are inclusive, before anything is built, and reports the first value
// out of range. The sound font must not be null, as the constructor reads its presets straight
// away.
std::expected<std::unique_ptr<Synthesizer>, SynthesizerError> Synthesizer::create(
    std::shared_ptr<const SoundFont> sound_font, const SynthesizerConfig& config) {
  using Kind = SynthesizerError::Kind;
  if (config.sample_rate < 16000 || config.sample_rate > 192000)
    return std::unexpected(SynthesizerError{Kind::SampleRateOutOfRange, config.sample_rate});
  if (config.block_size < 8 || config.block_size > 1024)
    return std::unexpected(SynthesizerError{Kind::BlockSizeOutOfRange, static_cast<long long>(config.block_size)});
  if (config.maximum_polyphony < 8 || config.maximum_polyphony > 256)
    return std::unexpected(
        SynthesizerError{Kind::PolyphonyOutOfRange, static_cast<long long>(config.maximum_polyphony)});
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Synthesizer>(new Synthesizer(std::move(sound_font), config));
}

// Buffers and voices get their full size here, which is what keeps later calls free of allocation.
// block_read_ starts at the block size, meaning "block used up", so the first render() mixes a
// fresh block instead of playing the zeros in the buffers.
Synthesizer::Synthesizer(std::shared_ptr<const SoundFont> sound_font, const SynthesizerConfig& config)
    : sound_font_(std::move(sound_font)),
      channels_(make_channels()),
      voices_(config.maximum_polyphony, config.block_size, config.sample_rate),
      block_left_(config.block_size),
      block_right_(config.block_size),
      discard_{std::vector<float>(config.block_size), std::vector<float>(config.block_size),
               std::vector<float>(config.block_size), std::vector<float>(config.block_size),
               std::vector<float>(config.block_size)},
      block_read_(config.block_size),
      block_size_(config.block_size),
      maximum_polyphony_(config.maximum_polyphony),
      sample_rate_(config.sample_rate),
      inverse_block_size_(1.0f / static_cast<float>(config.block_size)) {
  auto presets = sound_font_->presets();
  // Besides filling the table, this finds the preset with the lowest id, the last resort of
  // preset_for(). The strict comparison keeps the first of equal ids.
  for (std::size_t i = 0; i < presets.size(); ++i) {
    auto id = preset_id(presets[i].bank_number, presets[i].patch_number);
    preset_lookup_.emplace_back(id, i);
    auto best = presets[default_preset_];
    if (id < preset_id(best.bank_number, best.patch_number)) default_preset_ = i;
  }
  // The sort must be stable: find_preset() takes the last of equal ids and relies on them still
  // being in bank order.
  std::stable_sort(preset_lookup_.begin(), preset_lookup_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A null effects_ is how render_block() knows to mix the dry signal alone.
  if (config.enable_reverb_and_chorus) effects_ = std::make_unique<Effects>(config.sample_rate, config.block_size);
}

std::optional<std::size_t> Synthesizer::find_preset(std::int32_t id) const {
  // The last entry of equal ids is the later preset in the bank.
  auto it = std::upper_bound(preset_lookup_.begin(), preset_lookup_.end(), id,
                             [](std::int32_t value, const auto& entry) { return value < entry.first; });
  // upper_bound gives the first entry above the id, so a match can only be the one before it. With
  // ids 0, 5, 5, 9, looking for 5 lands on 9 and steps back to the second 5; looking for 7 also
  // lands on 9, but steps back to a 5 and finds nothing.
  if (it == preset_lookup_.begin() || std::prev(it)->first != id) return std::nullopt;
  return std::prev(it)->second;
}

// The channel must be 0 to 15, as it indexes the array unchecked; note_on() tests it first. The
// final fallback is an index into the presets, so the bank needs at least one.
const Preset& Synthesizer::preset_for(int channel) const {
  const auto& ch = channels_[static_cast<std::size_t>(channel)];
  auto found = find_preset(preset_id(ch.bank_number(), ch.patch_number()));
  // An id with bank 0 is just the patch number, so a melodic channel falls back to the same patch
  // in bank 0: bank 8, patch 24 tries id 24. Banks from 128 up fall back to bank 128, patch 0
  // instead, which keeps drums from turning into a melodic instrument.
  if (!found) found = ch.bank_number() < 128 ? find_preset(ch.patch_number()) : find_preset(0x800000);
  return sound_font_->presets()[found.value_or(default_preset_)];
}

// Starts one voice for each pair of preset region and instrument region that both contain the key
// and velocity, so one note may take several voices.
void Synthesizer::note_on(int channel, int key, int velocity) {
  key = midi_value(key);
  velocity = midi_value(velocity);
  // Velocity 0 means note off in MIDI. The test follows the clamp, so a negative velocity also
  // ends the note.
  if (velocity == 0) {
    note_off(channel, key);
    return;
  }
  if (!valid_channel(channel)) return;
  const auto& preset = preset_for(channel);
  auto instruments = sound_font_->instruments();
  for (const auto& preset_region : preset.regions) {
    if (!preset_region.contains(key, velocity)) continue;
    const auto& instrument = instruments[static_cast<std::size_t>(preset_region.instrument_index())];
    for (const auto& instrument_region : instrument.regions) {
      if (!instrument_region.contains(key, velocity)) continue;
      RegionPair pair(preset_region, instrument_region, key, velocity);
      // The returned voice may still be sounding another note; start() then takes it over. The
      // instrument region is passed for its exclusive class.
      auto& voice = voices_.request_new(instrument_region, channel);
      voice.start(pair, channel, key, velocity, sound_font_->wave_data().size());
    }
  }
}

// Releases every voice of the key on this channel, including those of repeated strikes. This is
// just a request: the voice acts on it in a later block, once it has reached its minimum length
// and the hold pedal is up.
void Synthesizer::note_off(int channel, int key) {
  if (!valid_channel(channel)) return;
  key = midi_value(key);
  for (auto& voice : voices_.get_active_voices())
    if (voice.channel() == channel && voice.key() == key) voice.request_release();
}

void Synthesizer::note_off_all(bool immediate) {
  if (immediate) {
    // Empties the pool without release tails. The effects are not reset, so reverb and chorus
    // already fed go on sounding.
    voices_.clear();
    return;
  }
  for (auto& voice : voices_.get_active_voices()) voice.request_release();
}

void Synthesizer::note_off_all_channel(int channel, bool immediate) {
  if (!valid_channel(channel)) return;
  for (auto& voice : voices_.get_active_voices()) {
    if (voice.channel() != channel) continue;
    // The pool is shared by all channels, so it can't be cleared here. A killed voice has gain 0
    // and priority 0: the next block removes it, and until then it is among the first to be
    // reused.
    if (immediate) voice.kill();
    else voice.request_release();
  }
}

void Synthesizer::reset_all_controllers_channel(int channel) {
  if (!valid_channel(channel)) return;
  channels_[static_cast<std::size_t>(channel)].reset_all_controllers();
}

void Synthesizer::process_midi_message(int channel, int command, int data1, int data2) {
  if (!valid_channel(channel)) return;
  auto& ch = channels_[static_cast<std::size_t>(channel)];
  switch (command) {
    case 0x80: note_off(channel, data1); break;
    case 0x90: note_on(channel, data1, data2); break;
    // Affects later notes; voices already playing keep the regions they were started with.
    case 0xC0: ch.set_patch(data1); break;
    // Joins two 7-bit halves, data2 being the high one, and maps them to -1 up to just under 1:
    // data2 = 64 with data1 = 0 gives 8192 and so 0, while 127 and 127 give 8191 / 8192.
    case 0xE0: ch.set_pitch_bend(static_cast<float>((data2 * 128 + data1) - 8192) / 8192.0f); break;
    case 0xB0:
      switch (data1) {
        // Percussion channels select from bank 128 up, so a bank select of 0 keeps them on the
        // drum bank that preset_for() falls back to.
        case 0: ch.set_bank(ch.is_percussion() ? data2 + 128 : data2); break;
        case 1: ch.set_modulation_coarse(data2); break;
        case 6: ch.data_entry_coarse(data2); break;
        case 7: ch.set_volume_coarse(data2); break;
        case 10: ch.set_pan_coarse(data2); break;
        case 11: ch.set_expression_coarse(data2); break;
        case 33: ch.set_modulation_fine(data2); break;
        case 38: ch.data_entry_fine(data2); break;
        case 39: ch.set_volume_fine(data2); break;
        case 42: ch.set_pan_fine(data2); break;
        case 43: ch.set_expression_fine(data2); break;
        // Values of 64 and above mean pedal down. Once it is up, voices waiting with a requested
        // release let go in their next block.
        case 64: ch.set_hold_pedal(data2 >= 64); break;
        case 91: ch.set_reverb_send(data2); break;
        case 93: ch.set_chorus_send(data2); break;
        // The number of a non-registered parameter is dropped; just the kind is recorded, so it
        // replaces an earlier registered selection.
        case 98:
        case 99: ch.set_parameter_kind(Channel::ParameterKind::NonRegistered); break;
        case 100:
          ch.set_parameter_number_fine(data2);
          ch.set_parameter_kind(Channel::ParameterKind::Registered);
          break;
        case 101:
          ch.set_parameter_number_coarse(data2);
          ch.set_parameter_kind(Channel::ParameterKind::Registered);
          break;
        // All sound off silences the channel without a release and regardless of the hold pedal,
        // whereas 123 below requests releases, which the pedal can still hold back.
        case 120:
          for (auto& voice : voices_.get_active_voices())
            if (voice.channel() == channel) voice.kill();
          break;
        case 121: reset_all_controllers_channel(channel); break;
        case 123: note_off_all_channel(channel, false); break;
        default: break;
      }
      break;
    default: break;
  }
}

// Hands out the mixed block in pieces, so the caller's buffer length need not match the block
// size. With blocks of 64, a first call for 100 samples uses one whole block and 36 samples of a
// second; the next call begins with the 28 left over. Empty buffers render nothing.
std::expected<void, std::string_view> Synthesizer::render(std::span<float> left, std::span<float> right) {
  if (left.size() != right.size()) {
    return std::unexpected("The output buffers for the left and right must be the same length.");
  }
  std::size_t written = 0;
  while (written < left.size()) {
    if (block_read_ == block_size_) {
      render_block();
      block_read_ = 0;
    }
    auto n = std::min(left.size() - written, block_size_ - block_read_);
    std::copy_n(block_left_.begin() + static_cast<std::ptrdiff_t>(block_read_), n, left.begin() + static_cast<std::ptrdiff_t>(written));
    std::copy_n(block_right_.begin() + static_cast<std::ptrdiff_t>(block_read_), n, right.begin() + static_cast<std::ptrdiff_t>(written));
    block_read_ += n;
    written += n;
  }
  return {};
}

void Synthesizer::render_block() {
  // This must come before the active voices are fetched, because it removes ended voices and
  // reorders the pool.
  voices_.process(sound_font_->wave_data(), channels_);
  std::fill(block_left_.begin(), block_left_.end(), 0.0f);
  std::fill(block_right_.begin(), block_right_.end(), 0.0f);
  auto active = voices_.get_active_voices();
  // The master volume scales both ends of each dry ramp, so a change applies from the block's
  // first sample and the ramp follows the voice's own gain.
  const float mv = master_volume_;
  const float inverse = inverse_block_size_;
  auto& discard = discard_;
  // Every voice's dry mix and effect sends in one pass over its block; each destination still
  // receives the voices in order.
  if (!effects_) {
    for (const auto& voice : active) {
      add_ramped<2>(voice.block().data(),
                    {ramp(block_left_.data(), discard[0].data(), mv * voice.previous_mix_gain_left(),
                          mv * voice.current_mix_gain_left(), inverse),
                     ramp(block_right_.data(), discard[1].data(), mv * voice.previous_mix_gain_right(),
                          mv * voice.current_mix_gain_right(), inverse)},
                    block_size_);
    }
    return;
  }
  auto& fx = *effects_;
  std::fill(fx.chorus_input_left.begin(), fx.chorus_input_left.end(), 0.0f);
  std::fill(fx.chorus_input_right.begin(), fx.chorus_input_right.end(), 0.0f);
  std::fill(fx.reverb_input.begin(), fx.reverb_input.end(), 0.0f);
  // The effect sends below leave out the master volume, which is applied to the effects' outputs
  // instead. A volume change therefore also reaches tails that are already sounding.
  const float gain = fx.reverb.input_gain();
  for (const auto& voice : active) {
    // Each ramp runs between finished products of send and mix gain. The reverb's mono input takes
    // the sum of the left and right gains: 0.5 and 0.5 with a send of 0.4 give 0.4 times the input
    // gain.
    add_ramped<5>(
        voice.block().data(),
        {ramp(block_left_.data(), discard[0].data(), mv * voice.previous_mix_gain_left(),
              mv * voice.current_mix_gain_left(), inverse),
         ramp(block_right_.data(), discard[1].data(), mv * voice.previous_mix_gain_right(),
              mv * voice.current_mix_gain_right(), inverse),
         ramp(fx.chorus_input_left.data(), discard[2].data(),
              voice.previous_chorus_send() * voice.previous_mix_gain_left(),
              voice.current_chorus_send() * voice.current_mix_gain_left(), inverse),
         ramp(fx.chorus_input_right.data(), discard[3].data(),
              voice.previous_chorus_send() * voice.previous_mix_gain_right(),
              voice.current_chorus_send() * voice.current_mix_gain_right(), inverse),
         ramp(fx.reverb_input.data(), discard[4].data(),
              gain * voice.previous_reverb_send() * (voice.previous_mix_gain_left() + voice.previous_mix_gain_right()),
              gain * voice.current_reverb_send() * (voice.current_mix_gain_left() + voice.current_mix_gain_right()),
              inverse)},
        block_size_);
  }
  // Chorus and reverb work in parallel, neither hearing the other. They run even with no active
  // voice, so that their tails can ring out.
  fx.chorus.process(fx.chorus_input_left, fx.chorus_input_right, fx.chorus_output_left, fx.chorus_output_right);
  add_scaled(fx.chorus_output_left, block_left_, master_volume_);
  add_scaled(fx.chorus_output_right, block_right_, master_volume_);
  fx.reverb.process(fx.reverb_input, fx.reverb_output_left, fx.reverb_output_right);
  add_scaled(fx.reverb_output_left, block_left_, master_volume_);
  add_scaled(fx.reverb_output_right, block_right_, master_volume_);
}

}  // namespace timbrel
