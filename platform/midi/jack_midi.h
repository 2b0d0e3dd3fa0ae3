#pragma once
// MIDI on a JACK server through the layer's own clients: the sources' names, an input, a virtual
// source. Dropping an input or a source closes its client first, which stops its JACK thread, and
// only then frees what that thread reads.

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

// JACK wakes every client with a process callback each period, whether it has anything to deliver
// or not. A source that no port reads has nothing to deliver: it rests, active (listed and open to
// connections) without one, and joins the cycle once a port connects to it, until the last one goes.
// Joining means reactivating the client, which drops its connections; they are made again at once.
class JackMidiSource {
 public:
  static std::unique_ptr<JackMidiSource> open(const std::string& client_name, const std::string& source_name);
  ~JackMidiSource();

  // False when the message does not fit in what waits for the next cycles; a message sent while
  // no port reads the source goes nowhere, as on a source that cycles.
  bool send(std::span<const std::uint8_t> message);

 private:
  JackMidiSource() = default;
  static int process(jack_nframes_t frames, void* self);
  static void connections_changed(jack_port_id_t a, jack_port_id_t b, int connected, void* self);
  void follow_readers(const std::stop_token& stop);
  void set_cycling(bool on);

  jack_ringbuffer_t* ring_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::unique_ptr<JackClient> client_;
  std::mutex mutex_;  // guards what follows and the ring's writing side
  std::condition_variable_any changed_;
  bool recheck_ = false;
  bool cycling_ = false;  // the ring is read each cycle
  std::jthread follower_;
};

}  // namespace native_engine::platform
