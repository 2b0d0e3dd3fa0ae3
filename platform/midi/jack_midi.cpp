/*
 * Carries MIDI between JACK's process thread and the rest of the program. For input, connect finds
 * a source, registers the port once and publishes it through an atomic; from then on process
 * stamps the events it keeps and passes them to the callback on JACK's own thread. For output,
 * send queues length-prefixed messages in a ring buffer, which the other process callback empties
 * into the port's buffer each cycle.
 */
#include "platform/midi/jack_midi.h"

#include <jack/midiport.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace native_engine::platform {
namespace {

// System-exclusive (and its continuation), time code, clock and active sensing.
bool ignored(std::uint8_t status) {
  return status == 0xF0 || status == 0xF7 || status == 0xF1 || status == 0xF8 || status == 0xFE;
}

// One byte of a JACK ring stays unused, so 16383 can wait: 2340 three-byte messages at 7 bytes
// each with their length.
constexpr std::size_t SOURCE_RING_BYTES = 16384;

}  // namespace

std::optional<std::size_t> find_listed(const std::vector<std::string>& names, std::size_t index,
                                       std::string_view name) {
  // With names {"a", "b"}, index 0 and name "b", slot 0 does not match and the scan returns 1; an
  // index past the end also falls through to the scan.
  if (index < names.size() && names[index] == name) return index;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

std::vector<std::string> jack_sources(jack_client_t* client) {
  std::vector<std::string> names;
  // JACK names directions from the port's own side, so a port that others read MIDI from is an
  // output. A null result means that none matched.
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  if (ports == nullptr) return names;
  for (std::size_t i = 0; ports[i] != nullptr; ++i) names.emplace_back(ports[i]);
  jack_free(static_cast<void*>(ports));
  return names;
}

// ---- JackMidiInput

std::unique_ptr<JackMidiInput> JackMidiInput::open(const std::string& client_name) {
  std::unique_ptr<JackMidiInput> input(new JackMidiInput());
  input->client_ = JackClient::open(client_name, no_ports, &process, input.get());
  if (!input->client_) return nullptr;
  // The client is already active here, but process returns while port_ is null and so cannot read
  // handle_ too early.
  input->handle_ = input->client_->handle();
  return input;
}

JackMidiInput::~JackMidiInput() { client_.reset(); }

std::expected<void, std::string> JackMidiInput::connect(std::size_t index, std::string_view source_name,
                                                        const std::string& port_name, MidiMessageCallback callback,
                                                        void* data) {
  // Other programs add and remove ports at any time: the source may have moved since the caller
  // listed it, or gone.
  const auto sources = jack_sources(client_->handle());
  const auto found = find_listed(sources, index, source_name);
  if (!found) return std::unexpected(std::string(MIDI_INVALID_PORT));
  jack_port_t* port = port_.load(std::memory_order_relaxed);
  // Later calls connect further sources to this same port; the name, callback and data of the call
  // that registered it stay in force.
  if (port == nullptr) {
    port = jack_port_register(client_->handle(), port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return std::unexpected(std::string(MIDI_PORT_NOT_CREATED));
    callback_ = callback;
    data_ = data;
    // Pairs with the acquire in process: a cycle that sees the port also sees callback_, data_ and
    // handle_.
    port_.store(port, std::memory_order_release);
  }
  const int connected = jack_connect(client_->handle(), sources[*found].c_str(), jack_port_name(port));
  // EEXIST means the two ports are already connected, so repeating a connect succeeds.
  if (connected != 0 && connected != EEXIST) return std::unexpected(std::string(MIDI_PORT_NOT_CONNECTED));
  return {};
}

int JackMidiInput::process(jack_nframes_t frames, void* self) {
  auto* input = static_cast<JackMidiInput*>(self);
  jack_port_t* port = input->port_.load(std::memory_order_acquire);
  if (port == nullptr) return 0;
  jack_client_t* client = input->handle_;
  const jack_nframes_t start = jack_last_frame_time(client);
  void* buffer = jack_port_get_buffer(port, frames);
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    // The size is tested before the first byte is read; that byte is enough to filter on, as JACK
    // events carry their status byte.
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || ignored(event.buffer[0])) continue;
    // event.time counts frames from the start of the cycle, and JACK's clock is in microseconds:
    // 2500000 becomes 2.5 seconds.
    const double stamp = static_cast<double>(jack_frames_to_time(client, start + event.time)) * 1e-6;
    // The span points into the port's buffer, valid for this cycle only, so a callback that keeps
    // the bytes must copy them.
    input->callback_(stamp, std::span<const std::uint8_t>(event.buffer, event.size), input->data_);
  }
  return 0;
}

// ---- JackMidiSource

std::unique_ptr<JackMidiSource> JackMidiSource::open(const std::string& client_name, const std::string& source_name) {
  std::unique_ptr<JackMidiSource> source(new JackMidiSource());
  source->ring_ = jack_ringbuffer_create(SOURCE_RING_BYTES);
  if (source->ring_ == nullptr) return nullptr;
  auto* made = source.get();
  // The ring and the port must both exist before activation, because process uses them without a
  // null check.
  source->client_ = JackClient::open(
      client_name,
      [&](jack_client_t* client) {
        made->port_ =
            jack_port_register(client, source_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        return made->port_ != nullptr;
      },
      &process, made);
  if (!source->client_) return nullptr;
  return source;
}

JackMidiSource::~JackMidiSource() {
  // Messages sent just before the drop (the keyboard's last "all notes off") still go out: the
  // next cycle takes them, unless the server stopped cycling.
  using std::chrono::steady_clock;
  const auto limit = steady_clock::now() + std::chrono::seconds(1);
  while (client_ && jack_ringbuffer_read_space(ring_) > 0 && steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client_.reset();
  if (ring_ != nullptr) jack_ringbuffer_free(ring_);
}

bool JackMidiSource::send(std::span<const std::uint8_t> message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  // Length and body are checked together, so a message is queued whole or not at all. The ring
  // allows one writer at a time, so calls to send must not overlap.
  if (size == 0 || jack_ringbuffer_write_space(ring_) < sizeof size + size) return false;
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&size), sizeof size);
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(message.data()), size);
  return true;
}

// Each message written since the last cycle goes out at the start of this one.
int JackMidiSource::process(jack_nframes_t frames, void* self) {
  auto* source = static_cast<JackMidiSource*>(self);
  void* buffer = jack_port_get_buffer(source->port_, frames);
  jack_midi_clear_buffer(buffer);
  std::uint32_t size = 0;
  // A cycle can fall between send's two writes and find 4 of a message's 7 bytes. Peeking leaves
  // the length in the ring, so the message goes out in a later cycle.
  while (jack_ringbuffer_peek(source->ring_, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
         jack_ringbuffer_read_space(source->ring_) >= sizeof size + size) {
    jack_ringbuffer_read_advance(source->ring_, sizeof size);
    // Events in a buffer may not go back in time; giving them all offset 0 meets that and keeps
    // the order they were sent in.
    jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, size);
    if (event == nullptr) {
      jack_ringbuffer_read_advance(source->ring_, size);  // a full cycle drops the message
      continue;
    }
    jack_ringbuffer_read(source->ring_, reinterpret_cast<char*>(event), size);
  }
  return 0;
}

}  // namespace native_engine::platform
