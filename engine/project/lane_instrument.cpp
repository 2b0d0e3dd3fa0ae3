// What a lane's instrument does with notes and blocks, whichever kind it is. Real-time safe.
#include <algorithm>

#include "engine/project/project_player.h"

namespace native_engine::project {
namespace {

// left sets the frame count: right must be at least as long, and stereo must hold twice as many
// samples.
void add_interleaved(std::span<const float> stereo, std::span<float> left, std::span<float> right) {
  for (std::size_t k = 0; k < left.size(); ++k) {
    left[k] += stereo[2 * k];
    right[k] += stereo[2 * k + 1];
  }
}

// Finds the word and bit that record a pitch as held: pitch 70 gives bit 6 of word 1. The modulo
// keeps the word index at 0 or 1.
std::uint64_t& held_word(synth::GmPlayer& gm, std::uint8_t pitch, std::uint64_t& bit) {
  const unsigned index = pitch % 128u;
  bit = std::uint64_t{1} << (index % 64);
  return gm.held[index / 64];
}

}  // namespace

// Null both for another kind of instrument and for an empty Plugin pointer, so callers need one
// test.
plugins::NativePlugin* Instrument::plugin() const {
  const auto* plugin = std::get_if<Plugin>(&kind);
  return plugin ? plugin->get() : nullptr;
}

void Instrument::all_notes_off() {
  std::visit(
      [](auto& instrument) {
        using Kind = std::decay_t<decltype(instrument)>;
        if constexpr (std::is_same_v<Kind, synth::Synth>) {
          instrument.apply(synth::Command{synth::Command::AllNotesOff{}});
        } else if constexpr (std::is_same_v<Kind, synth::GmPlayer>) {
          instrument.synthesizer->note_off_all(true);
          // The record has to go with the sound, or it would still list pitches that were just
          // silenced.
          instrument.held = {};
        } else if constexpr (std::is_same_v<Kind, Plugin>) {
          if (instrument) instrument->all_notes_off();
        }
      },
      kind);
}

// Velocity 0 means note-off for all kinds, the same convention as in NoteEvent. A kind without a
// branch here ignores the note.
void Instrument::note(std::uint8_t pitch, std::uint8_t velocity) {
  std::visit(
      [pitch, velocity](auto& instrument) {
        using Kind = std::decay_t<decltype(instrument)>;
        if constexpr (std::is_same_v<Kind, synth::Synth>) {
          if (velocity > 0) {
            instrument.apply(synth::Command{synth::Command::NoteOn{pitch, velocity}});
          } else {
            instrument.apply(synth::Command{synth::Command::NoteOff{pitch}});
          }
        } else if constexpr (std::is_same_v<Kind, synth::GmPlayer>) {
          const int channel = static_cast<int>(instrument.channel);
          std::uint64_t bit = 0;
          // A reference into instrument.held, so the writes to word below update the record
          // itself.
          std::uint64_t& word = held_word(instrument, pitch, bit);
          if (velocity > 0) {
            instrument.synthesizer->note_on(channel, pitch, velocity);
            word |= bit;
          } else {
            instrument.synthesizer->note_off(channel, pitch);
            word &= ~bit;
          }
        } else if constexpr (std::is_same_v<Kind, Plugin>) {
          if (instrument) instrument->note(pitch, velocity);
        }
      },
      kind);
}

void Instrument::render_add(std::span<float> scratch, std::span<float> left, std::span<float> right) {
  const std::size_t frames = std::min(left.size(), right.size());
  // scratch must hold two samples per frame whatever the kind, as this cut is made before the kind
  // is known.
  const std::span<float> stereo = scratch.first(2 * frames);
  std::visit(
      [&](auto& instrument) {
        using Kind = std::decay_t<decltype(instrument)>;
        if constexpr (std::is_same_v<Kind, synth::Synth>) {
          synth::Synth* const synth = &instrument;
          const std::span<float> l = left.first(frames);
          const std::span<float> r = right.first(frames);
          synth::Synth::render_add(std::span(&synth, 1), std::span(&l, 1), std::span(&r, 1));
        } else if constexpr (std::is_same_v<Kind, synth::GmPlayer>) {
          // Cleared so that nothing from an earlier use of scratch reaches the lane.
          std::ranges::fill(stereo, 0.0f);
          instrument.render_add(stereo, 2, 1.0f);
          add_interleaved(stereo, left, right);
        } else if constexpr (std::is_same_v<Kind, Plugin>) {
          // The plugin gets the lane's own buffers, not scratch, so what they hold beforehand
          // matters: play_instrument zeroes them first.
          if (instrument) instrument->process(left.first(frames), right.first(frames));
        }
      },
      kind);
}

}  // namespace native_engine::project
