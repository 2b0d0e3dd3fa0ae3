#pragma once
// Which pitches a lane's note events hold at a position: what a seek sounds again and what a notes
// update must release. Real-time safe.

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/project/project_player.h"

namespace native_engine::project {

struct HeldNotes {
  std::array<bool, 128> held{};
  std::array<std::uint8_t, 128> velocity{};  // of the pitch's last note-on
};

// The number of events before position: those still to dispatch start there.
std::size_t events_before(const NoteEvents& events, double position);

// Applies events [0, count) in order; pitches above 127 are not followed.
HeldNotes held_notes(const NoteEvents& events, std::size_t count);

}  // namespace native_engine::project
