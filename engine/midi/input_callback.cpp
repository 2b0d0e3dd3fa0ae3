#include "engine/midi/input_callback.h"

#include <algorithm>

namespace native_engine::midi {

void on_message(double /*stamp*/, std::span<const std::uint8_t> message, void* data) {
  MidiEvent event;
  event.at = harmalux::MonoClock::now();
  event.length = static_cast<std::uint8_t>(std::min<std::size_t>(message.size(), 3));
  std::copy_n(message.begin(), event.length, event.bytes.begin());
  auto* rings = static_cast<InputRings*>(data);
  (void)rings->audio.try_push(event);
  (void)rings->monitor.try_push(event);
}

}  // namespace native_engine::midi
