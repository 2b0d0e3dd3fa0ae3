#pragma once
// The engine's virtual MIDI source "Harmalux Keyboard", through which other music apps receive the
// notes that pages play. Copies share one source and one status.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_writer.h"
#include "platform/midi/midi_ports.h"

namespace native_engine::midi {

inline constexpr std::string_view KEYBOARD_CLIENT = "Harmalux";
inline constexpr std::string_view KEYBOARD_NAME = "Harmalux Keyboard";

struct VirtualMidiReady {
  std::string name;
  bool operator==(const VirtualMidiReady&) const = default;
};
struct VirtualMidiOff {
  bool operator==(const VirtualMidiOff&) const = default;
};
struct VirtualMidiUnavailable {
  std::string message;
  bool operator==(const VirtualMidiUnavailable&) const = default;
};
using VirtualMidiStatus = std::variant<VirtualMidiReady, VirtualMidiOff, VirtualMidiUnavailable>;

// {"state":"ready","name":…}, {"state":"off"} or {"state":"unavailable","message":…}, as the next
// value of a message being written, or as a text of its own.
void write_json(harmalux::json::Writer& out, const VirtualMidiStatus& status);
std::string to_json(const VirtualMidiStatus& status);

class VirtualKeyboard {
 public:
  // Off, then published unless HARMALUX_ENGINE_VIRTUAL_MIDI is exactly "0".
  static VirtualKeyboard start();

  // Publishes or withdraws the source; withdrawing first sends all notes off.
  void set_enabled(bool on);
  // Sends one message while the source is published; a failure is ignored.
  void send(std::span<const std::uint8_t> message);
  VirtualMidiStatus status() const;
  void set_status(VirtualMidiStatus status);

 private:
  struct Connection {
    std::mutex mutex;
    std::unique_ptr<platform::MidiVirtualSource> source;
  };
  struct Status {
    mutable std::mutex mutex;
    VirtualMidiStatus value = VirtualMidiOff{};
  };

  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>();
  std::shared_ptr<Status> status_ = std::make_shared<Status>();
};

// Whether a source's name is the engine's own keyboard (contains "Harmalux Keyboard").
bool is_own_port(std::string_view name);

}  // namespace native_engine::midi
