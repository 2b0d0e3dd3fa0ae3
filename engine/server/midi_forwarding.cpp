/*
 * Passes queued MIDI input on to the pages as JSON, a bounded number of events per call, recording
 * note-ons in the shared state on the way.
 */
#include "engine/server/midi_forwarding.h"

#include <span>

#include "base/log.h"
#include "engine/midi/midi_text.h"
#include "engine/protocol/server_json.h"

namespace native_engine::server {

std::size_t forward_midi_once(state::Shared& shared, bool log, const std::function<void(std::string)>& send) {
  return shared.take_midi(MIDI_EVENTS_PER_TICK, [&](const std::string& port, std::span<const std::uint8_t> bytes,
                                                     std::optional<double> at) {
    // A note-on with velocity 0 means note-off in MIDI, so it is left out: 0x93 60 100 counts,
    // 0x93 60 0 does not.
    if (bytes.size() == 3 && (bytes[0] >> 4) == 0x9 && bytes[2] != 0) shared.saw_note(bytes[1], bytes[2], port);
    if (log) harmalux::log::status("midi", "{} · {}", port, midi::describe(bytes));
    send(protocol::json({protocol::ServerMessage::Midi{port, {bytes.begin(), bytes.end()}, at}}));
  });
}

}  // namespace native_engine::server
