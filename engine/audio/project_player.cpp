// STAND-IN bodies; see project_player.h.
#include "engine/audio/project_player.h"

#include <algorithm>
#include <utility>

namespace native_engine::project {
namespace {

// Counts the events earlier than position by binary search, so the list must be sorted by time. An
// event exactly at position is not counted: with times 0, 1, 1, 2 and position 1 the result is 1,
// the index of the first event at 1.
std::size_t events_before(const NoteEvents& events, double position) {
  return static_cast<std::size_t>(
      std::ranges::partition_point(events, [position](const NoteEvent& e) { return e.time < position; }) -
      events.begin());
}

}  // namespace

plugins::NativePlugin* Instrument::plugin() const {
  const auto* plugin = std::get_if<Plugin>(&kind);
  return plugin ? plugin->get() : nullptr;
}

void Instrument::all_notes_off() {
  // An empty instrument matches no branch, so nothing happens for it.
  std::visit(
      [](auto& instrument) {
        using Kind = std::decay_t<decltype(instrument)>;
        if constexpr (std::is_same_v<Kind, synth::Synth>) {
          instrument.apply(synth::Command{synth::Command::AllNotesOff{}});
        } else if constexpr (std::is_same_v<Kind, synth::GmPlayer>) {
          instrument.synthesizer->note_off_all(true);
          // The output callback counts voices from this mask, so it is cleared along with the
          // notes.
          instrument.held = {};
        } else if constexpr (std::is_same_v<Kind, Plugin>) {
          if (instrument) instrument->all_notes_off();
        }
      },
      kind);
}

void ProjectPlayer::start(double position) {
  for (LanePlay& lane : lanes) {
    if (lane.instrument.is_none()) continue;
    // Notes still sounding could lose their note-offs when the cursor jumps, so they are silenced
    // first.
    lane.instrument.all_notes_off();
    lane.event_cursor = events_before(lane.events, position);
  }
}

std::size_t ProjectPlayer::render(std::span<float> out, std::uint16_t channels, std::uint32_t, bool, double,
                                  float, const LaneFeeds&) {
  return std::min<std::size_t>(out.size() / std::max<std::uint16_t>(channels, 1), 4096);
}

std::optional<NoteEvents> ProjectPlayer::replace_notes(std::size_t lane, NoteEvents events, double position) {
  if (lane >= lanes.size()) return std::nullopt;
  LanePlay& play = lanes[lane];
  std::swap(play.events, events);
  // The old index means nothing in the new list, so the cursor is found again.
  play.event_cursor = events_before(play.events, position);
  return events;
}

}  // namespace native_engine::project
