/*
 * Packs each message into one fixed-size event and pushes a copy into both rings, waking the
 * forwarding task only when the monitor ring took its copy.
 */
#include "engine/midi/input_callback.h"

#include <algorithm>

namespace native_engine::midi {

void on_message(double /*stamp*/, std::span<const std::uint8_t> message, void* data) {
  MidiEvent event;
  event.at = harmalux::MonoClock::now();
  // A longer message, such as system exclusive, keeps just its first three bytes.
  event.length = static_cast<std::uint8_t>(std::min<std::size_t>(message.size(), 3));
  std::copy_n(message.begin(), event.length, event.bytes.begin());
  auto* rings = static_cast<InputRings*>(data);
  (void)rings->audio.push(MidiEvent(event));
  const bool refused = !rings->monitor.push(MidiEvent(event));
  if (!refused && rings->arrivals != nullptr) {
    rings->arrivals->fetch_add(1, std::memory_order_release);
    rings->arrivals->notify_one();  // a system call only while the forwarding task sleeps
  }
}

}  // namespace native_engine::midi
