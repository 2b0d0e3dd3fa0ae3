#pragma once
// The monitor side of the open MIDI inputs, which the server's forwarding task drains, and the
// names of the open inputs, which the hub rewrites whenever they change.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/midi/midi_input_queue.h"

namespace native_engine::midi {

using MonitorEvent = MidiEvent;

struct MonitorQueue {
  static constexpr std::size_t CAPACITY = 256;

  std::string name;
  harmalux::RingConsumer<MonitorEvent> events;
};

struct MonitorQueues {
  std::mutex mutex;
  std::vector<MonitorQueue> queues;
  // Counts the events put into any queue, so that the forwarding task may sleep while no MIDI comes.
  std::atomic<std::uint32_t> arrivals{0};
};

// Byte-sorted names of the open inputs.
struct InputNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

}  // namespace native_engine::midi
