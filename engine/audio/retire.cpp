/*
 * Passes players and note lists the audio callback has finished with to a ring, rather than
 * destroying them on the spot.
 */
#include "engine/audio/retire.h"

#include <utility>

namespace native_engine::audio {
namespace {

void retire(harmalux::RingProducer<project::Retired>& ring, project::Retired item) {
  // A full ring makes the push fail; the item is then leaked, which costs memory but keeps
  // deallocation out of the callback.
  if (ring.push(item)) return;
  union Abandoned {
    explicit Abandoned(project::Retired&& value) : held(std::move(value)) {}
    ~Abandoned() {}
    project::Retired held;
  };
  // Moved into storage whose destructor never runs, so nothing is freed here.
  [[maybe_unused]] const Abandoned abandoned(std::move(item));
}

}  // namespace

void retire_player(harmalux::RingProducer<project::Retired>& ring, std::unique_ptr<project::ProjectPlayer> player) {
  retire(ring, project::Retired{project::Retired::Player{std::move(player)}});
}

void retire_notes(harmalux::RingProducer<project::Retired>& ring, project::NoteEvents events) {
  retire(ring, project::Retired{project::Retired::Notes{std::move(events)}});
}

}  // namespace native_engine::audio
