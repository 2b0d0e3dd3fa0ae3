#pragma once
// Readable texts for MIDI messages and notes, used in log lines and status texts.

#include <cstdint>
#include <span>
#include <string>

namespace native_engine::midi {

// "note on C4 (60) vel 100", "cc 64 = 127 (sustain)", "pitch bend -8192", or the bytes in hex.
std::string describe(std::span<const std::uint8_t> message);

// The note's name with its octave; middle C (60) is "C4".
std::string note_name(std::uint8_t note);

// Whether every MIDI message is logged: HARMALUX_ENGINE_LOG_MIDI set, not empty and not "0".
// Read once, on first use.
bool log_enabled();
// The switch for one value of that variable (none when unset or not valid text).
bool log_switch(const char* value);

}  // namespace native_engine::midi
