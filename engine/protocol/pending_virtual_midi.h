#pragma once
// Stand-in for the virtual keyboard port's status until the MIDI folder provides it: the same
// record, so that "hello" can carry it. Replace this include with the MIDI folder's header.

#include <string>
#include <variant>

namespace native_engine::midi {

struct VirtualMidiStatus {
  struct Ready {
    std::string name;
    bool operator==(const Ready&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };

  std::variant<Ready, Off, Unavailable> state{Off{}};

  bool operator==(const VirtualMidiStatus&) const = default;
};

}  // namespace native_engine::midi
