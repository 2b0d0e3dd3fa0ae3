#pragma once
// The MIDI layer's callback for one open input: it stamps each message and copies it into the
// input's two rings. It runs on the MIDI system's thread and neither allocates, locks nor waits.

#include <atomic>
#include <cstdint>
#include <span>

#include "base/spsc_ring.h"
#include "engine/midi/midi_input_queue.h"
#include "engine/midi/monitor_queue.h"

namespace native_engine::midi {

// The producer ends of one input's rings: towards the audio side, and towards the pages.
struct InputRings {
  harmalux::RingProducer<MidiEvent> audio;
  harmalux::RingProducer<MonitorEvent> monitor;
  // Raised and notified after each event the monitor ring takes.
  std::atomic<std::uint32_t>* arrivals = nullptr;
};

// data is the input's InputRings; a full ring drops the message for that ring only.
void on_message(double stamp, std::span<const std::uint8_t> message, void* data);

}  // namespace native_engine::midi
