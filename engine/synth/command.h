#pragma once
// The real-time command record: plain values only, so it crosses the command ring by value and is
// applied without touching the heap.

#include <cstddef>
#include <cstdint>
#include <variant>

namespace native_engine::synth {

struct Command {
  struct NoteOn {
    static constexpr std::uint16_t tag = 3;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
  };
  struct NoteOff {
    static constexpr std::uint16_t tag = 4;
    std::uint8_t note = 0;
  };
  struct SetPreset {
    static constexpr std::uint16_t tag = 5;
    std::size_t index = 0;
  };
  struct SetVolume {
    static constexpr std::uint16_t tag = 6;
    float volume = 0.0f;
  };
  struct AllNotesOff {
    static constexpr std::uint16_t tag = 7;
  };

  // The engine's other kinds join this list; the synth passes every kind it does not read.
  std::variant<NoteOn, NoteOff, SetPreset, SetVolume, AllNotesOff> kind;
};

}  // namespace native_engine::synth
