/*
 * Publishes one virtual source, sends messages through it and reports its state as JSON. Sending
 * and switching share the connection lock, so a message cannot meet a source that is being
 * withdrawn. The status has its own lock, so reading it does not wait while a source is created.
 */
#include "engine/midi/virtual_keyboard.h"

#include <array>
#include <cstdlib>

#include "base/log.h"

namespace native_engine::midi {

void write_json(harmalux::json::Writer& out, const VirtualMidiStatus& status) {
  out.begin_object().key("state");
  if (const auto* ready = std::get_if<VirtualMidiReady>(&status)) {
    out.string("ready").key("name").string(ready->name);
  } else if (const auto* unavailable = std::get_if<VirtualMidiUnavailable>(&status)) {
    out.string("unavailable").key("message").string(unavailable->message);
  } else {
    out.string("off");
  }
  out.end_object();
}

std::string to_json(const VirtualMidiStatus& status) {
  harmalux::json::Writer out;
  write_json(out, status);
  return out.take();
}

VirtualKeyboard VirtualKeyboard::start() {
  VirtualKeyboard keyboard;
  const char* setting = std::getenv("HARMALUX_ENGINE_VIRTUAL_MIDI");
  if (setting != nullptr && std::string_view(setting) == "0") {
    harmalux::log::status("midi", "virtual output off (HARMALUX_ENGINE_VIRTUAL_MIDI=0)");
  } else {
    keyboard.set_enabled(true);
  }
  return keyboard;
}

void VirtualKeyboard::set_enabled(bool on) {
  // Held to the end, with the status lock taken inside it by set_status; no method here takes the
  // two in the opposite order.
  std::scoped_lock hold(connection_->mutex);
  auto& source = connection_->source;
  if (!on) {
    if (source) {
      // Controller 123 on the first channel. It has to go out before the reset, while receivers
      // are still connected.
      static constexpr std::array<std::uint8_t, 3> all_notes_off{0xB0, 0x7B, 0x00};
      (void)source->send(all_notes_off);
      source.reset();
      harmalux::log::status("midi", "virtual output '{}' closed", KEYBOARD_NAME);
    }
    // Also reached without a source, which turns an earlier "unavailable" into "off".
    set_status(VirtualMidiOff{});
    return;
  }
  // Enabling twice keeps the existing source, so its receivers stay connected.
  if (source) return;
  auto made = platform::MidiVirtualSource::create(std::string(KEYBOARD_CLIENT), std::string(KEYBOARD_NAME));
  if (!made) {
    harmalux::log::status("midi", "virtual output unavailable: {}", made.error());
    // The source stays null, so a later call with true tries again.
    set_status(VirtualMidiUnavailable{made.error()});
    return;
  }
  source = std::move(*made);
  harmalux::log::status("midi", "virtual output '{}' ready", KEYBOARD_NAME);
  set_status(VirtualMidiReady{std::string(KEYBOARD_NAME)});
}

void VirtualKeyboard::send(std::span<const std::uint8_t> message) {
  std::scoped_lock hold(connection_->mutex);
  if (connection_->source) (void)connection_->source->send(message);
}

VirtualMidiStatus VirtualKeyboard::status() const {
  std::scoped_lock hold(status_->mutex);
  return status_->value;
}

void VirtualKeyboard::set_status(VirtualMidiStatus status) {
  std::scoped_lock hold(status_->mutex);
  status_->value = std::move(status);
}

// Matches a part of the name, so "Harmalux Keyboard 1" counts too. The hub skips such sources;
// otherwise the engine would receive the notes it sends.
bool is_own_port(std::string_view name) { return name.find(KEYBOARD_NAME) != std::string_view::npos; }

}  // namespace native_engine::midi
