// Notes updates in place: a lane's events are exchanged on the audio thread without a rebuild.
#include <utility>

#include "engine/project/held_notes.h"
#include "engine/project/project_player.h"

namespace native_engine::project {

NoteEvents ProjectPlayer::replace_notes(std::size_t lane, NoteEvents events, double position) {
  // Handed back untouched, so that the caller frees it off the audio thread like any old list.
  if (lane >= lanes.size()) return events;
  LanePlay& play = lanes[lane];
  std::swap(play.events, events);
  const std::size_t cursor = events_before(play.events, position);
  if (!play.instrument.is_none()) {
    const HeldNotes before = held_notes(events, events_before(events, position));
    const HeldNotes after = held_notes(play.events, cursor);
    for (std::size_t pitch = 0; pitch < before.held.size(); ++pitch) {
      if (before.held[pitch] && !after.held[pitch]) play.instrument.note(static_cast<std::uint8_t>(pitch), 0);
    }
  }
  play.event_cursor = cursor;
  return events;
}

}  // namespace native_engine::project
