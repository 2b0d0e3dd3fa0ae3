#pragma once
// The thin MIDI layer: lists the system's MIDI sources, opens one as an input with a callback per
// message, and publishes a virtual source. It speaks to the ALSA sequencer when the machine has one
// and to a running JACK server otherwise; its failures carry the same texts on every system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace native_engine::platform {

inline constexpr std::string_view MIDI_UNAVAILABLE = "MIDI support could not be initialized";
inline constexpr std::string_view MIDI_INVALID_PORT = "invalid port";
inline constexpr std::string_view MIDI_PORT_NOT_CREATED = "error creating MIDI input port";
inline constexpr std::string_view MIDI_PORT_NOT_CONNECTED = "error connecting MIDI input port";
inline constexpr std::string_view MIDI_SOURCE_NOT_CREATED = "error creating virtual MIDI source";

// Called on the MIDI system's own thread for every message; stamp is the system's time in seconds.
using MidiMessageCallback = void (*)(double stamp, std::span<const std::uint8_t> message, void* data);

// For a process about to end without running its exit handlers (`_exit`): waits until no client of
// this layer is being opened or closed, and keeps any from starting. exit() does the same by itself.
void end_midi_clients();

// Which MIDI system the layer reaches: "ALSA", "JACK", or none.
std::optional<std::string_view> midi_system();

// A client that only lists sources and reads their names.
class MidiProbe {
 public:
  static std::expected<std::unique_ptr<MidiProbe>, std::string> create(const std::string& client_name);
  ~MidiProbe();

  std::size_t source_count();
  // None when the name cannot be read (the source vanished meanwhile).
  std::optional<std::string> source_name(std::size_t index);

 private:
  struct Impl;
  explicit MidiProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An input client with at most one connected source. Dropping it closes the port and the client and
// stops its callbacks.
class MidiInputConnection {
 public:
  static std::expected<std::unique_ptr<MidiInputConnection>, std::string> create(const std::string& client_name);
  ~MidiInputConnection();

  // Connects the source named source_name, listed at index (it is looked for elsewhere when the
  // list changed meanwhile), through a new input port.
  // System-exclusive, time-code, clock and active-sensing messages never reach the callback.
  std::expected<void, std::string> connect(std::size_t index, std::string_view source_name,
                                           const std::string& port_name, MidiMessageCallback callback,
                                           void* data);

 private:
  struct Impl;
  explicit MidiInputConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A virtual source that other programs can read from. Dropping it withdraws the source.
class MidiVirtualSource {
 public:
  static std::expected<std::unique_ptr<MidiVirtualSource>, std::string> create(const std::string& client_name,
                                                                              const std::string& source_name);
  ~MidiVirtualSource();

  bool send(std::span<const std::uint8_t> message);

 private:
  struct Impl;
  explicit MidiVirtualSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace native_engine::platform
