/*
 * Builds the state the output callback works on and keeps its General MIDI player in step with the
 * font, sample rate, bank and program. A new font is handed to the sound source first, then a
 * fresh player is made from it and, while General MIDI is on, its program is selected again.
 * Silencing covers the live lane's plugin, the synth and the General MIDI player.
 */
#include "engine/audio/audio_state.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace native_engine::audio {

// Delegates so that one meter pair can be split between two members: the tap and the reader come
// from the same call.
AudioState::AudioState(harmalux::RingConsumer<synth::Command> commands, harmalux::RingProducer<Telemetry> telemetry,
                       harmalux::RingConsumer<project::ProjectUpdate> updates,
                       harmalux::RingProducer<project::Retired> retired)
    : AudioState(meter::meter(), std::move(commands), std::move(telemetry), std::move(updates),
                 std::move(retired)) {}

AudioState::AudioState(meter::Meter meter_pair, harmalux::RingConsumer<synth::Command> commands,
                       harmalux::RingProducer<Telemetry> telemetry,
                       harmalux::RingConsumer<project::ProjectUpdate> updates,
                       harmalux::RingProducer<project::Retired> retired)
    : commands(std::move(commands)),
      telemetry(std::move(telemetry)),
      updates(std::move(updates)),
      retired(std::move(retired)),
      mix_buffer(SCRATCH_SAMPLES, 0.0f),
      monitor_buffer(SCRATCH_SAMPLES, 0.0f),
      heard(std::make_shared<input::HeardClock>()),
      meter(std::move(meter_pair.tap)),
      output_meter(std::move(meter_pair.reader)),
      source(std::make_shared<SoundSource>()),
      synth(48000.0f) {}

void AudioState::release_gm() {
  if (!gm) return;
  gm->synthesizer->note_off_all(true);
  gm->held = {};
}

void AudioState::select_gm_program() {
  if (!gm) return;
  // Held notes stop before the channel can move, since later note-offs are sent to the new
  // channel.
  release_gm();
  gm->channel = gm_channel(gm_bank);
  // 0xC0 is the MIDI program change; its data byte ends at 127, so program 200 selects 127.
  gm->synthesizer->process_midi_message(static_cast<int>(gm->channel), 0xC0, std::min<int>(gm_program, 127), 0);
}

void AudioState::rebuild_gm() {
  std::optional<synth::GmPlayer> rebuilt;
  if (font) {
    if (auto made = synth::GmPlayer::create(font, sample_rate)) {
      rebuilt.emplace(std::move(*made));
    } else {
      harmalux::log::failure("gm", "{}", made.error());
    }
  }
  // Without a font, or when creation failed, this leaves no player.
  gm = std::move(rebuilt);
  if (gm_on) select_gm_program();
}

void AudioState::install_font(synth::SharedSoundFont installed) {
  source->set_font(installed);
  font = std::move(installed);
  rebuild_gm();
}

plugins::NativePlugin* AudioState::live_lane_plugin() const {
  if (!player || !player->live_lane || *player->live_lane >= player->lanes.size()) return nullptr;
  return player->lanes[*player->live_lane].instrument.plugin();
}

void AudioState::all_notes_off() {
  if (auto* plugin = live_lane_plugin()) plugin->all_notes_off();
  synth.reset();
  release_gm();
}

}  // namespace native_engine::audio
