#pragma once
// MIDI input as pages see it: each event of the monitor queues becomes a "midi" message, and a
// note-on counts as the last note heard.

#include <cstddef>
#include <functional>
#include <string>

#include "engine/state/shared.h"

namespace native_engine::server {

// Events taken from one queue per tick; the rest wait for the next.
inline constexpr std::size_t MIDI_EVENTS_PER_TICK = 64;

// One tick of forwarding; every message goes to `send` as JSON text. `log` prints each event.
// Answers how many events it took.
std::size_t forward_midi_once(state::Shared& shared, bool log, const std::function<void(std::string)>& send);

}  // namespace native_engine::server
