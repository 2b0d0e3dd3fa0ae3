/*
 * Replays a time-sorted event list up to a cursor to find which pitches are still down;
 * events_before gives that cursor and held_notes does the replay.
 */
#include "engine/project/held_notes.h"

#include <algorithm>

namespace native_engine::project {

// Binary search, so events must be sorted by time; an event exactly at position is not counted.
std::size_t events_before(const NoteEvents& events, double position) {
  return static_cast<std::size_t>(
      std::ranges::partition_point(events, [position](const NoteEvent& e) { return e.time < position; }) -
      events.begin());
}

HeldNotes held_notes(const NoteEvents& events, std::size_t count) {
  HeldNotes notes;
  notes.velocity.fill(100);
  for (std::size_t i = 0; i < std::min(count, events.size()); ++i) {
    const NoteEvent& event = events[i];
    if (event.pitch >= notes.held.size()) continue;
    notes.held[event.pitch] = event.velocity > 0;
    if (event.velocity > 0) notes.velocity[event.pitch] = event.velocity;
  }
  return notes;
}

}  // namespace native_engine::project
