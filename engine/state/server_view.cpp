// What the server reads of the engine and hands to it, without reaching into its locks.

#include <algorithm>
#include <bit>
#include <utility>

#include "engine/state/shared.h"

namespace native_engine::state {

// Swaps in an empty list under the lock, so each message is handed out once, in the order notify
// added it.
std::vector<protocol::ServerMessage> Shared::take_outbox() {
  const std::scoped_lock lock(outbox.mutex);
  return std::exchange(outbox.value, {});
}

// The peak is kept as the bit pattern of a float in an integer atomic. Reading and resetting are
// one step, so no peak stored in between is lost; zero bits are 0.0f.
float Shared::take_stats_peak() { return std::bit_cast<float>(input->stats_peak->exchange(0)); }

// Owner 0 means that no page holds the project. A page that takes it again sends no message.
void Shared::take_project(std::uint64_t page) {
  const std::uint64_t previous = project_owner.exchange(page);
  if (previous != 0 && previous != page) (void)connections.send(previous, {protocol::ServerMessage::ProjectTaken{}});
}

bool Shared::release_project(std::uint64_t page) {
  std::uint64_t owner = page;
  // Clears the owner only if it is still this page, so a page that has already lost the project
  // cannot release it for the new owner.
  return project_owner.compare_exchange_strong(owner, 0);
}

void Shared::begin_clip(const std::string& key) {
  media->begin(key);
  bump_revision();
}

void Shared::finish_clip(const std::string& key, std::expected<media::ClipAudio, std::string> audio) {
  media->finish(key, std::move(audio));
  // Must follow finish, so that the build reads the media with this clip's result in it.
  rebuild_project();
  bump_revision();
}

void Shared::upload_sound_font(std::vector<std::uint8_t> bytes) {
  if (soundfonts) {
    soundfonts->upload(std::move(bytes));
  } else {
    set_sound_font({protocol::SoundFontInfo::Failed{"The engine is not running"}});
  }
}

// The limit applies to each port, so a busy one cannot hold up the rest: with per_port 10 and
// three ports, at most 30 events are taken. `each` runs under the monitors lock and must not take
// it again.
std::size_t Shared::take_midi(std::size_t per_port, const MidiSink& each) {
  std::size_t taken_in_all = 0;
  const std::scoped_lock lock(monitors->mutex);
  for (auto& queue : monitors->queues) {
    for (std::size_t taken = 0; taken < per_port; ++taken) {
      const auto event = queue.events.try_pop();
      if (!event) break;
      ++taken_in_all;
      const std::span<const std::uint8_t> bytes(event->bytes.data(), std::min<std::size_t>(event->length, 3));
      each(queue.name, bytes, heard->project_time_at(event->at));
    }
  }
  return taken_in_all;
}

}  // namespace native_engine::state
