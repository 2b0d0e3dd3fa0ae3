/*
 * Feeds MIDI to whichever instrument is live and keeps notes that start and end within one block
 * audible. Events popped from the input queues are routed at once or, for some note-offs, parked
 * in the audio state; the next block must route those before it reads new events. The per-block
 * record of keys switched on decides what is parked.
 */
#include "engine/audio/live_midi.h"

#include <chrono>
#include <span>

namespace native_engine::audio {
namespace {

using Duration = harmalux::MonoClock::duration;

// Bit key % 64 of word key / 64: key 100 is bit 36 of the second word. The key must be below 128,
// which the 0x7F mask in play_event ensures.
bool is_held(const std::array<std::uint64_t, 2>& mask, std::uint8_t key) {
  return (mask[key / 64] >> (key % 64)) & 1;
}

// Routes one message; true when it started a note whose latency counts.
bool route(AudioState& s, const MidiMessage& bytes, std::size_t length) {
  const std::uint8_t kind = bytes[0] & 0xF0;
  const std::uint8_t key = bytes[1] & 0x7F;
  // A shorter message carries no velocity, so a two-byte note-on counts as velocity 0 here.
  const std::uint8_t velocity = length == 3 ? bytes[2] & 0x7F : 0;
  const bool all_off = kind == 0xB0 && (bytes[1] == 120 || bytes[1] == 123);

  // Note messages end at the plugin; everything else, all-notes-off included, goes on to the
  // General MIDI player or the synth.
  if (auto* plugin = s.live_lane_plugin()) {
    if (kind == 0x80) {
      plugin->note(key, 0);
      return false;
    }
    if (kind == 0x90) {
      plugin->note(key, velocity);
      return velocity != 0;
    }
    if (all_off) plugin->all_notes_off();
  }

  if (s.gm_on) {
    // With General MIDI on but no player loaded, messages are dropped instead of falling back to
    // the synth.
    if (!s.gm || length < 2 || kind == 0xC0) return false;
    s.gm->synthesizer->process_midi_message(static_cast<int>(s.gm->channel), kind, bytes[1], velocity);
    if (all_off) {
      s.gm->held = {};
    } else if (kind == 0x80 || kind == 0x90) {
      set_held(s.gm->held, key, kind == 0x90 && velocity > 0);
      return kind == 0x90 && velocity > 0;
    }
    return false;
  }

  return s.synth.handle_midi(std::span<const std::uint8_t>(bytes.data(), length));
}

bool is_note_off(const MidiMessage& bytes, std::size_t length) {
  const std::uint8_t kind = bytes[0] & 0xF0;
  return (kind == 0x80 && length >= 2) || (kind == 0x90 && length == 3 && (bytes[2] & 0x7F) == 0);
}

void sample_latency(AudioState& s, MidiBlock& block, harmalux::Instant arrival, std::uint8_t key) {
  const Duration waited = block.now > arrival ? block.now - arrival : Duration::zero();
  // A full ring drops the sample.
  (void)s.telemetry.push(Telemetry{Telemetry::NoteLatency{milliseconds(waited + block.output_latency)}});
  set_held(block.switched_on, key, true);
}

void play_event(AudioState& s, MidiBlock& block, const midi::MidiEvent& event) {
  const std::size_t length = std::min<std::size_t>(event.length, 3);
  MidiMessage bytes{};
  for (std::size_t i = 0; i < length; ++i) bytes[i] = event.bytes[i];
  const std::uint8_t key = bytes[1] & 0x7F;

  // A note-off for a key this block started sounds from the next block on, so every note is heard.
  if (is_note_off(bytes, length) && is_held(block.switched_on, key) && s.pending_count < PENDING_NOTE_OFFS) {
    s.pending_midi[s.pending_count++] = bytes;
    return;
  }
  if (route(s, bytes, length)) sample_latency(s, block, event.at, key);
}

}  // namespace

float seconds_f32(Duration duration) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return static_cast<float>(nanos / 1'000'000'000) + static_cast<float>(nanos % 1'000'000'000) / 1e9f;
}

float milliseconds(Duration duration) { return seconds_f32(duration) * 1000.0f; }

void play_pending_midi(AudioState& s) {
  const std::size_t count = s.pending_count;
  s.pending_count = 0;
  // A parked message may have had only two bytes; its third is then zero, so length 3 reads as
  // velocity 0.
  for (std::size_t i = 0; i < count; ++i) route(s, s.pending_midi[i], 3);
}

void play_midi_inputs(AudioState& s, MidiBlock& block) {
  for (midi::MidiInputQueue& input : s.midi_inputs) {
    while (auto event = input.events.try_pop()) {
      // Events are popped even when not played, so stale ones cannot burst out once MIDI through
      // is turned on.
      if (s.midi_through) play_event(s, block, *event);
    }
  }
}

}  // namespace native_engine::audio
