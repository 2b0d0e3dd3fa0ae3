#pragma once
// One open MIDI input as the output callback sees it. The hub fills each port's ring on the system's
// MIDI thread and appends or removes queues under the audio state's lock.

#include <array>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/spsc_ring.h"

namespace native_engine::midi {

struct MidiEvent {
  harmalux::Instant at;  // arrival
  std::array<std::uint8_t, 3> bytes{};
  std::uint8_t length = 0;  // 0 to 3
};

struct MidiInputQueue {
  static constexpr std::size_t CAPACITY = 1024;

  std::string name;
  harmalux::RingConsumer<MidiEvent> events;
};

}  // namespace native_engine::midi
