#pragma once
// Everything the output callback reads and changes. It lives in one shared mutex that the callback
// only ever try-locks; other users lock it briefly and do no slow work under it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/spsc_ring.h"
#include "engine/input/heard_clock.h"
#include "engine/meter/output_meter.h"
#include "engine/project/project_update.h"
#include "engine/audio/sound_source.h"
#include "engine/audio/telemetry.h"
#include "engine/synth/command.h"
#include "engine/synth/gm_player.h"
#include "engine/midi/midi_input_queue.h"
#include "engine/synth/preset_synth.h"
#include "engine/synth/sound_font.h"

namespace native_engine::audio {

inline constexpr std::size_t COMMAND_SLOTS = 1024;
inline constexpr std::size_t TELEMETRY_SLOTS = 16384;
inline constexpr std::size_t UPDATE_SLOTS = 64;
inline constexpr std::size_t RETIRED_SLOTS = 128;
// One 4096-frame stereo chunk.
inline constexpr std::size_t SCRATCH_SAMPLES = 8192;
inline constexpr std::size_t PENDING_NOTE_OFFS = 32;

using MidiMessage = std::array<std::uint8_t, 3>;

class AudioState {
 public:
  AudioState(harmalux::RingConsumer<synth::Command> commands, harmalux::RingProducer<Telemetry> telemetry,
             harmalux::RingConsumer<project::ProjectUpdate> updates,
             harmalux::RingProducer<project::Retired> retired);

  // Rebuilds the General MIDI player from font at sample_rate and restores the live program.
  void rebuild_gm();
  void install_font(synth::SharedSoundFont font);
  // Silences live playing at once: the live-lane plugin, the synth and the General MIDI player.
  void all_notes_off();

  // The live lane's plugin, when a player is installed and its live lane holds one.
  plugins::NativePlugin* live_lane_plugin() const;
  // Stops every voice of the General MIDI player at once and forgets its held notes.
  void release_gm();
  // Releases the General MIDI player and selects gm_program on the channel of gm_bank.
  void select_gm_program();

  std::optional<synth::GmPlayer> gm;
  synth::SharedSoundFont font;
  std::vector<midi::MidiInputQueue> midi_inputs;
  harmalux::RingConsumer<synth::Command> commands;
  harmalux::RingProducer<Telemetry> telemetry;
  std::unique_ptr<project::ProjectPlayer> player;
  harmalux::RingConsumer<project::ProjectUpdate> updates;
  harmalux::RingProducer<project::Retired> retired;
  std::vector<float> mix_buffer;
  std::optional<harmalux::RingConsumer<float>> monitor;
  std::vector<float> monitor_buffer;
  std::shared_ptr<input::HeardClock> heard;
  meter::MeterTap meter;
  std::shared_ptr<meter::OutputMeter> output_meter;
  std::shared_ptr<SoundSource> source;
  synth::Synth synth;

  bool gm_on = false;
  std::uint8_t gm_program = 0;
  std::uint16_t gm_bank = 0;
  bool midi_through = true;
  std::array<MidiMessage, PENDING_NOTE_OFFS> pending_midi{};
  std::size_t pending_count = 0;
  std::uint32_t sample_rate = 48000;
  double position = 0.0;
  bool playing = false;
  float master_level = 1.0f;
  std::optional<harmalux::Instant> last_callback;
  std::uint32_t callbacks = 0;

 private:
  AudioState(meter::Meter meter_pair, harmalux::RingConsumer<synth::Command> commands,
             harmalux::RingProducer<Telemetry> telemetry, harmalux::RingConsumer<project::ProjectUpdate> updates,
             harmalux::RingProducer<project::Retired> retired);
};

// The audio state behind its mutex, as the engine shares it.
struct LockedAudioState {
  template <typename... Args>
  explicit LockedAudioState(Args&&... args) : state(std::forward<Args>(args)...) {}

  std::mutex mutex;
  AudioState state;
};

// Sets or clears note's bit in a held-note mask (word note div 64, bit note mod 64, note taken mod 128).
constexpr void set_held(std::array<std::uint64_t, 2>& held, std::uint8_t note, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (note % 64);
  std::uint64_t& word = held[(note % 128) / 64];
  word = on ? (word | bit) : (word & ~bit);
}

// The MIDI channel of the General MIDI player for a bank: the percussion bank plays on channel 9.
constexpr std::uint32_t gm_channel(std::uint16_t bank) { return bank == 128 ? 9 : 0; }

}  // namespace native_engine::audio
