#include "engine/server/midi_forwarding.h"

#include <span>

#include "base/log.h"
#include "engine/midi/midi_text.h"
#include "engine/protocol/server_json.h"

namespace native_engine::server {

std::size_t forward_midi_once(state::Shared& shared, bool log, const std::function<void(std::string)>& send) {
  std::size_t taken_in_all = 0;
  const std::scoped_lock lock(shared.monitors->mutex);
  for (auto& queue : shared.monitors->queues) {
    for (std::size_t taken = 0; taken < MIDI_EVENTS_PER_TICK; ++taken) {
      const auto event = queue.events.try_pop();
      if (!event) break;
      ++taken_in_all;
      const std::span<const std::uint8_t> bytes(event->bytes.data(), std::min<std::size_t>(event->length, 3));
      if (bytes.size() == 3 && (bytes[0] >> 4) == 0x9 && bytes[2] != 0) shared.saw_note(bytes[1], bytes[2], queue.name);
      if (log) harmalux::log::status("midi", "{} · {}", queue.name, midi::describe(bytes));
      send(protocol::json({protocol::ServerMessage::Midi{queue.name, {bytes.begin(), bytes.end()},
                                                          shared.heard->project_time_at(event->at)}}));
    }
  }
  return taken_in_all;
}

}  // namespace native_engine::server
