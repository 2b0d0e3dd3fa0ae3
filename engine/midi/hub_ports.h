#pragma once
// The MIDI system as the hub sees it: the names of its sources, and a way to open one as an input.
// The hub runs on the system's MIDI layer; tests give it sources of their own.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/midi/midi_ports.h"

namespace native_engine::midi {

// An open input; dropping it closes the input and stops its callbacks.
using InputConnection = std::shared_ptr<void>;

// Opening an input: the connection, or why not. A missing text means that no client could be made
// (tried again next pass without a word).
using OpenOutcome = std::expected<InputConnection, std::optional<std::string>>;

class MidiPorts {
 public:
  virtual ~MidiPorts() = default;
  // The sources in the system's order; none where a name cannot be read.
  virtual std::vector<std::optional<std::string>> source_names() = 0;
  virtual OpenOutcome open(std::size_t index, const std::string& name, platform::MidiMessageCallback callback,
                           void* data) = 0;
};

// The system's own sources: listed through the probe client "harmalux-probe", opened each through a
// client "harmalux" with the input port "harmalux-in". Fails with the MIDI layer's text.
std::expected<std::unique_ptr<MidiPorts>, std::string> system_ports();

}  // namespace native_engine::midi
