/*
 * Renders a message by the upper half of its status byte, so the channel does not appear in the
 * text unless the bytes are printed in hex. Note messages go through note_name and control changes
 * through controller_name. The log switch is separate and is evaluated once for the process.
 */
#include "engine/midi/midi_text.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace native_engine::midi {
namespace {

const char* controller_name(std::uint8_t controller) {
  switch (controller) {
    case 1: return "modulation";
    case 7: return "volume";
    case 10: return "pan";
    case 11: return "expression";
    case 64: return "sustain";
    case 74: return "timbre";
    case 120: return "all sound off";
    case 123: return "all notes off";
    default: return nullptr;
  }
}

std::string hex_bytes(std::span<const std::uint8_t> message) {
  std::string text;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{:02x}", message[i]);
  }
  return text;
}

}  // namespace

std::string note_name(std::uint8_t note) {
  static constexpr std::array<const char*, 12> names{"C",  "C#", "D",  "D#", "E",  "F",
                                                     "F#", "G",  "G#", "A",  "A#", "B"};
  // Note 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4, hence "C4"; note 0 is "C-1".
  return fmt::format("{}{}", names[note % 12], static_cast<int>(note / 12) - 1);
}

std::string describe(std::span<const std::uint8_t> message) {
  if (message.empty()) return {};
  const std::uint8_t status = message[0];
  // Missing data bytes count as 0, so a note on cut off after its note number reads as a note off.
  const std::uint8_t d1 = message.size() > 1 ? message[1] : 0;
  const std::uint8_t d2 = message.size() > 2 ? message[2] : 0;
  switch (status & 0xF0) {
    case 0x80: return fmt::format("note off {} ({})", note_name(d1), d1);
    case 0x90:
      // MIDI treats a note on with velocity 0 as a note off.
      if (d2 == 0) return fmt::format("note off {} ({})", note_name(d1), d1);
      return fmt::format("note on {} ({}) vel {}", note_name(d1), d1, d2);
    case 0xA0: return fmt::format("poly pressure {} = {}", note_name(d1), d2);
    case 0xB0:
      if (const char* name = controller_name(d1)) return fmt::format("cc {} = {} ({})", d1, d2, name);
      return fmt::format("cc {} = {}", d1, d2);
    case 0xC0: return fmt::format("program change {}", d1);
    case 0xD0: return fmt::format("pressure {}", d1);
    // The second data byte holds the upper seven bits: 64 and 0 give 8192 - 8192 = 0, while 127
    // and 127 give +8191.
    case 0xE0: return fmt::format("pitch bend {:+}", static_cast<int>(d2) * 128 + d1 - 8192);
    // System messages from 0xF0 up and a first byte below 0x80 end here.
    default: return hex_bytes(message);
  }
}

bool log_switch(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  // Other texts switch it on, even "off" or "00".
  return harmalux::utf8::is_valid(text) && !text.empty() && text != "0";
}

bool log_enabled() {
  static const bool ENABLED = log_switch(std::getenv("HARMALUX_ENGINE_LOG_MIDI"));
  return ENABLED;
}

}  // namespace native_engine::midi
