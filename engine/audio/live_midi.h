#pragma once
// MIDI input on the output callback's thread: held-back note-offs and the ports' events, routed to
// the live-lane plugin, the General MIDI player or the built-in synth.

#include <array>
#include <cstdint>

#include "base/clock.h"
#include "engine/audio/audio_state.h"

namespace native_engine::audio {

struct MidiBlock {
  harmalux::Instant now;
  harmalux::MonoClock::duration output_latency{};
  // Keys that MIDI input switched on in this block: their note-offs wait for the next one.
  std::array<std::uint64_t, 2> switched_on{};
};

// Plays the note-offs held back by the previous block.
void play_pending_midi(AudioState& state);
// Drains every MIDI input; with MIDI through off the events are dropped.
void play_midi_inputs(AudioState& state, MidiBlock& block);

// Durations as f32 the way the callback measures them: seconds + nanoseconds / 1e9, in 32-bit floats.
float seconds_f32(harmalux::MonoClock::duration duration);
float milliseconds(harmalux::MonoClock::duration duration);

}  // namespace native_engine::audio
