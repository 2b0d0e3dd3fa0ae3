#pragma once
// MIDI on a JACK server through the layer's own clients: the sources' names, an input, a virtual
// source. Dropping an input or a source closes its client first, which stops its JACK thread, and
// only then frees what that thread reads.

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi/jack_client.h"
#include "platform/midi/midi_ports.h"

namespace native_engine::platform {

// Where the source named name is in names: at index when it is still there, else wherever it moved.
std::optional<std::size_t> find_listed(const std::vector<std::string>& names, std::size_t index,
                                       std::string_view name);

// The MIDI output ports, in the server's order.
std::vector<std::string> jack_sources(jack_client_t* client);

class JackMidiInput {
 public:
  static std::unique_ptr<JackMidiInput> open(const std::string& client_name);
  ~JackMidiInput();

  // Fails with the layer's texts.
  std::expected<void, std::string> connect(std::size_t index, std::string_view source_name,
                                           const std::string& port_name, MidiMessageCallback callback, void* data);

 private:
  JackMidiInput() = default;
  static int process(jack_nframes_t frames, void* self);

  MidiMessageCallback callback_ = nullptr;
  void* data_ = nullptr;
  jack_client_t* handle_ = nullptr;  // outlives the JACK thread, unlike client_ while it is reset
  // Published once the callback is set; the JACK thread reads nothing before.
  std::atomic<jack_port_t*> port_{nullptr};
  std::unique_ptr<JackClient> client_;
};

class JackMidiSource {
 public:
  static std::unique_ptr<JackMidiSource> open(const std::string& client_name, const std::string& source_name);
  ~JackMidiSource();

  // False when the message does not fit in what waits for the next cycles.
  bool send(std::span<const std::uint8_t> message);

 private:
  JackMidiSource() = default;
  static int process(jack_nframes_t frames, void* self);

  jack_ringbuffer_t* ring_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::unique_ptr<JackClient> client_;
};

}  // namespace native_engine::platform
