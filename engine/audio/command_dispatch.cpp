/*
 * Carries out each command according to the type held in its variant. Live notes have three
 * possible destinations, tried in order: the live lane's plugin, the General MIDI player while it
 * is switched on, and otherwise the synth. Commands for the mix, the inserts and the choice of
 * lanes name the build of the player they were made for and are dropped when a different one is
 * installed, whereas Play and Stop act on whichever player is there.
 */
#include "engine/audio/command_dispatch.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/audio/retire.h"
#include "engine/dsp/finite_level.h"

namespace native_engine::audio {
namespace {

using synth::Command;

void note_on(AudioState& s, const Command& command, const Command::NoteOn& on) {
  if (auto* plugin = s.live_lane_plugin()) {
    plugin->note(on.note, on.velocity);
  } else if (s.gm_on) {
    // With General MIDI on but no player built, the note is dropped rather than passed to the
    // synth.
    if (!s.gm) return;
    s.gm->synthesizer->note_on(static_cast<int>(s.gm->channel), on.note, on.velocity);
    // The synthesizer takes velocity 0 as a note-off, so the mask must too.
    set_held(s.gm->held, on.note, on.velocity > 0);
  } else {
    s.synth.apply(command);
  }
}

// Has to choose its destination in the same order as note_on, or the release would go to a
// different instrument from the one sounding.
void note_off(AudioState& s, const Command& command, const Command::NoteOff& off) {
  if (auto* plugin = s.live_lane_plugin()) {
    // A plugin receives its release as a note with velocity 0.
    plugin->note(off.note, 0);
  } else if (s.gm_on) {
    if (!s.gm) return;
    s.gm->synthesizer->note_off(static_cast<int>(s.gm->channel), off.note);
    set_held(s.gm->held, off.note, false);
  } else {
    s.synth.apply(command);
  }
}

// The lane's, the bus's or the master's strip; null when the index lies outside the player.
project::Strip* strip_of(project::ProjectPlayer& player, const synth::InsertTarget& target) {
  return std::visit(
      [&player](const auto& t) -> project::Strip* {
        using Target = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<Target, synth::InsertTarget::Lane>) {
          return t.index < player.lanes.size() ? &player.lanes[t.index].strip : nullptr;
        } else if constexpr (std::is_same_v<Target, synth::InsertTarget::Bus>) {
          return t.index < player.buses.size() ? &player.buses[t.index].strip : nullptr;
        } else {
          // Whatever is neither a lane nor a bus ends up here, so a new kind of target needs its
          // own branch above.
          return &player.master;
        }
      },
      target.kind);
}

void retune(project::ProjectPlayer& player, const Command::RetuneInsert& retune) {
  project::Strip* strip = strip_of(player, retune.target);
  if (strip == nullptr || retune.insert >= strip->effects.size()) return;
  effects::Insert& insert = strip->effects[retune.insert];
  insert.params = retune.params;
  // Sets only the targets and leaves the rest of each smoother alone; params must hold at least as
  // many values as there are smoothers.
  for (std::size_t i = 0; i < insert.smoothers.size(); ++i) insert.smoothers[i].target = retune.params[i];
  insert.bands.bands = retune.bands;
  insert.bands.count = std::min<std::size_t>(retune.band_count, effects::MAX_EQ_BANDS);
  insert.enabled = retune.enabled;
  // Comes last, once the new parameters, bands and enabled flag are all in place.
  insert.retune();
}

// The installed player, when the command was meant for it.
template <class Kind>
project::ProjectPlayer* addressed(project::ProjectPlayer* player, const Kind& kind) {
  // Indexes count only within one build: a command made for build 7 must not change lane 2 of
  // build 8.
  return player != nullptr && player->build_id == kind.player ? player : nullptr;
}

// With four lanes, 3 is accepted while 4 gives none, the same result as naming no lane.
std::optional<std::size_t> lane_within(const project::ProjectPlayer& player, std::optional<std::uint16_t> lane) {
  if (lane && *lane < player.lanes.size()) return *lane;
  return std::nullopt;
}

}  // namespace

void apply_command(AudioState& s, const Command& command) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // Borrowed from s.player, which stays the owner; branches below may set this copy to null
        // to reject a command.
        project::ProjectPlayer* player = s.player.get();
        if constexpr (std::is_same_v<Kind, Command::NoteOn>) {
          note_on(s, command, kind);
        } else if constexpr (std::is_same_v<Kind, Command::NoteOff>) {
          note_off(s, command, kind);
        } else if constexpr (std::is_same_v<Kind, Command::SetPreset>) {
          // Once gm_on is false, note-offs no longer reach the General MIDI player, so its voices
          // are stopped here.
          s.release_gm();
          s.gm_on = false;
          s.synth.apply(command);
        } else if constexpr (std::is_same_v<Kind, Command::SetVolume>) {
          s.synth.apply(command);
        } else if constexpr (std::is_same_v<Kind, Command::AllNotesOff>) {
          s.all_notes_off();
        } else if constexpr (std::is_same_v<Kind, Command::SetMidiThrough>) {
          if (!kind.on) s.all_notes_off();
          s.midi_through = kind.on;
        } else if constexpr (std::is_same_v<Kind, Command::UseGm>) {
          s.synth.reset();
          s.gm_on = true;
          // Program and bank are stored before the call that reads them; with no player yet, they
          // wait for rebuild_gm to select them.
          s.gm_program = kind.program;
          s.gm_bank = kind.bank;
          s.select_gm_program();
        } else if constexpr (std::is_same_v<Kind, Command::Play>) {
          // fmax returns the other operand when one is NaN, so a NaN start becomes 0, as does a
          // negative one such as -2.5.
          s.position = std::fmax(kind.from, 0.0);
          s.playing = true;
          if (player) player->start(s.position);
        } else if constexpr (std::is_same_v<Kind, Command::Stop>) {
          s.playing = false;
          if (!player) return;
          // Silences the instruments of the lanes only, not the synth or the General MIDI player;
          // the position stays where it was.
          for (project::LanePlay& lane : player->lanes) lane.instrument.all_notes_off();
        } else if constexpr (std::is_same_v<Kind, Command::SetMasterLevel>) {
          // Held between 0 and 2: a level of 3.5 becomes 2 and -1 becomes 0.
          s.master_level = std::fmin(std::fmax(dsp::finite_or_zero(kind.level), 0.0f), 2.0f);
        } else if constexpr (std::is_same_v<Kind, Command::SetLaneMix>) {
          player = addressed(player, kind);
          if (!player || kind.lane >= player->lanes.size()) return;
          project::LanePlay& lane = player->lanes[kind.lane];
          lane.gain = dsp::finite_or_zero(kind.gain);
          lane.pan = kind.pan;
          lane.mute = kind.mute;
          lane.solo = kind.solo;
        } else if constexpr (std::is_same_v<Kind, Command::SetLaneSend>) {
          player = addressed(player, kind);
          if (!player || kind.lane >= player->lanes.size()) return;
          auto& sends = player->lanes[kind.lane].base_sends;
          if (kind.send < sends.size()) sends[kind.send] = std::fmax(dsp::finite_or_zero(kind.level), 0.0f);
        } else if constexpr (std::is_same_v<Kind, Command::SetBusReturn>) {
          player = addressed(player, kind);
          if (player && kind.bus < player->buses.size()) {
            player->buses[kind.bus].return_level = std::fmax(dsp::finite_or_zero(kind.level), 0.0f);
          }
        } else if constexpr (std::is_same_v<Kind, Command::RetuneInsert>) {
          if ((player = addressed(player, kind))) retune(*player, kind);
        } else if constexpr (std::is_same_v<Kind, Command::SetLiveLane>) {
          // No lane, or one out of range, clears the choice, and live notes then go to the General
          // MIDI player or the synth.
          if ((player = addressed(player, kind))) player->live_lane = lane_within(*player, kind.lane);
        } else if constexpr (std::is_same_v<Kind, Command::SetMonitorLane>) {
          if ((player = addressed(player, kind))) player->monitor_lane = lane_within(*player, kind.lane);
        }
      },
      command.kind);
}

}  // namespace native_engine::audio
