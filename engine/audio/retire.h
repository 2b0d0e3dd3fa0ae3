#pragma once
// Hands players and note lists back to the server, which frees them off the audio thread. On a
// full ring the item is abandoned: leaked rather than freed on the audio thread.

#include <memory>

#include "base/spsc_ring.h"
#include "engine/project/project_update.h"

namespace native_engine::audio {

void retire_player(harmalux::RingProducer<project::Retired>& ring, std::unique_ptr<project::ProjectPlayer> player);
void retire_notes(harmalux::RingProducer<project::Retired>& ring, project::NoteEvents events);

}  // namespace native_engine::audio
