#include "platform/midi/midi_ports.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "platform/midi/jack_client.h"
#include "platform/midi/jack_midi.h"

namespace native_engine::platform {
namespace {

void quiet(const char*) {}

// Deletes an RtMidi object, which closes its port and its client, under the client lock.
struct CloseUnderLock {
  template <typename Port>
  void operator()(Port* port) const {
    std::scoped_lock hold(client_lock());
    delete port;
  }
};
template <typename Port>
using ClientPtr = std::unique_ptr<Port, CloseUnderLock>;

// JACK prints its own complaints when no server answers; the engine reports MIDI in its own words.
void silence_jack() {
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
  });
}

// RtMidi prints some complaints on std::cerr while it is built, before an error callback can be
// set; the layer answers in its own words. Nothing else here writes to std::cerr, and every RtMidi
// object is built under the client lock.
class MutedCerr {
 public:
  MutedCerr() : saved_(std::cerr.rdbuf(nullptr)) {}
  ~MutedCerr() { std::cerr.rdbuf(saved_); }
  MutedCerr(const MutedCerr&) = delete;
  MutedCerr& operator=(const MutedCerr&) = delete;

 private:
  std::streambuf* saved_;
};

bool alsa_sequencer_present() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

// Errors reach this record instead of being printed or thrown, once an object is built.
struct ErrorNote {
  std::optional<RtMidiError::Type> type;
  std::string text;

  void clear() {
    type.reset();
    text.clear();
  }
  static void record(RtMidiError::Type type, const std::string& text, void* note) {
    auto* self = static_cast<ErrorNote*>(note);
    self->type = type;
    self->text = text;
  }
};

// Builds an RtMidi object on the ALSA sequencer when the machine has one; none otherwise (JACK
// is reached through the layer's own clients).
template <typename Port>
ClientPtr<Port> open_alsa(const std::string& client_name, ErrorNote& note) {
  if (!alsa_sequencer_present()) return nullptr;
  ClientPtr<Port> port;
  {
    std::scoped_lock hold(client_lock());
    MutedCerr muted;
    try {
      port.reset(new Port(RtMidi::LINUX_ALSA, client_name));
    } catch (const RtMidiError&) {
    }
    if (!port) return nullptr;
    port->setErrorCallback(&ErrorNote::record, &note);
  }
  return port;
}

std::vector<std::string> port_names(RtMidiIn& in) {
  std::vector<std::string> names;
  const unsigned count = in.getPortCount();
  for (unsigned i = 0; i < count; ++i) names.push_back(in.getPortName(i));
  return names;
}

}  // namespace

void end_midi_clients() { hold_clients_for_exit(); }

std::optional<std::string_view> midi_system() {
  if (alsa_sequencer_present()) return "ALSA";
  silence_jack();
  if (!JackClient::open("harmalux-check", no_ports, nullptr, nullptr))
    return std::nullopt;
  return "JACK";
}

// ---- MidiProbe

// On JACK the probe is a client without a process callback: it never joins the server's cycle.
// It lists what an input lists (the MIDI output ports, in the server's order), so names and
// indexes match the input connections.
struct MidiProbe::Impl {
  ErrorNote note;
  ClientPtr<RtMidiIn> in;
  std::unique_ptr<JackClient> jack;
};

MidiProbe::MidiProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiProbe::~MidiProbe() = default;

std::expected<std::unique_ptr<MidiProbe>, std::string> MidiProbe::create(const std::string& client_name) {
  silence_jack();
  auto impl = std::make_unique<Impl>();
  impl->in = open_alsa<RtMidiIn>(client_name, impl->note);
  if (!impl->in) impl->jack = JackClient::open(client_name, no_ports, nullptr, nullptr);
  if (!impl->in && !impl->jack) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiProbe>(new MidiProbe(std::move(impl)));
}

std::size_t MidiProbe::source_count() {
  if (impl_->jack) return jack_sources(impl_->jack->handle()).size();
  return impl_->in->getPortCount();
}

std::optional<std::string> MidiProbe::source_name(std::size_t index) {
  if (impl_->jack) {
    auto names = jack_sources(impl_->jack->handle());
    if (index >= names.size()) return std::nullopt;
    return std::move(names[index]);
  }
  impl_->note.clear();
  auto name = impl_->in->getPortName(static_cast<unsigned>(index));
  if (impl_->note.type || name.empty()) return std::nullopt;
  return name;
}

// ---- MidiInputConnection

// The RtMidi object is dropped before the callback's target (members go in reverse order), and
// dropping it stops the callbacks; cancelling the callback first would race with a message being
// delivered.
struct MidiInputConnection::Impl {
  ErrorNote note;
  MidiMessageCallback callback = nullptr;
  void* data = nullptr;
  ClientPtr<RtMidiIn> in;
  std::unique_ptr<JackMidiInput> jack;

  static void deliver(double stamp, std::vector<unsigned char>* message, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (message == nullptr || impl->callback == nullptr) return;
    impl->callback(stamp, std::span<const std::uint8_t>(message->data(), message->size()), impl->data);
  }
};

MidiInputConnection::MidiInputConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiInputConnection::~MidiInputConnection() = default;

std::expected<std::unique_ptr<MidiInputConnection>, std::string> MidiInputConnection::create(
    const std::string& client_name) {
  silence_jack();
  auto impl = std::make_unique<Impl>();
  impl->in = open_alsa<RtMidiIn>(client_name, impl->note);
  if (!impl->in) impl->jack = JackMidiInput::open(client_name);
  if (!impl->in && !impl->jack) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiInputConnection>(new MidiInputConnection(std::move(impl)));
}

std::expected<void, std::string> MidiInputConnection::connect(std::size_t index, std::string_view source_name,
                                                              const std::string& port_name,
                                                              MidiMessageCallback callback, void* data) {
  if (impl_->jack) return impl_->jack->connect(index, source_name, port_name, callback, data);
  auto& in = *impl_->in;
  impl_->note.clear();
  // Other programs add and remove ports at any time: the source may have moved since the caller
  // listed it, or gone.
  const auto found = find_listed(port_names(in), index, source_name);
  if (!found) return std::unexpected(std::string(MIDI_INVALID_PORT));
  index = *found;
  impl_->callback = callback;
  impl_->data = data;
  in.ignoreTypes(true, true, true);
  in.setCallback(&Impl::deliver, impl_.get());
  impl_->note.clear();
  in.openPort(static_cast<unsigned>(index), port_name);
  if (!impl_->note.type || *impl_->note.type == RtMidiError::WARNING) return {};
  in.cancelCallback();  // no port is open, so no message is on its way
  if (*impl_->note.type == RtMidiError::INVALID_PARAMETER) return std::unexpected(std::string(MIDI_INVALID_PORT));
  if (impl_->note.text.find("connect") != std::string::npos)
    return std::unexpected(std::string(MIDI_PORT_NOT_CONNECTED));
  return std::unexpected(std::string(MIDI_PORT_NOT_CREATED));
}

// ---- MidiVirtualSource

struct MidiVirtualSource::Impl {
  ErrorNote note;
  ClientPtr<RtMidiOut> out;
  std::unique_ptr<JackMidiSource> jack;
};

MidiVirtualSource::MidiVirtualSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiVirtualSource::~MidiVirtualSource() = default;

std::expected<std::unique_ptr<MidiVirtualSource>, std::string> MidiVirtualSource::create(
    const std::string& client_name, const std::string& source_name) {
  silence_jack();
  auto impl = std::make_unique<Impl>();
  impl->out = open_alsa<RtMidiOut>(client_name, impl->note);
  if (impl->out) {
    impl->note.clear();
    impl->out->openVirtualPort(source_name);
    if (impl->note.type && *impl->note.type != RtMidiError::WARNING)
      return std::unexpected(std::string(MIDI_SOURCE_NOT_CREATED));
    return std::unique_ptr<MidiVirtualSource>(new MidiVirtualSource(std::move(impl)));
  }
  impl->jack = JackMidiSource::open(client_name, source_name);
  if (!impl->jack) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiVirtualSource>(new MidiVirtualSource(std::move(impl)));
}

bool MidiVirtualSource::send(std::span<const std::uint8_t> message) {
  if (impl_->jack) return impl_->jack->send(message);
  impl_->note.clear();
  impl_->out->sendMessage(message.data(), message.size());
  return !impl_->note.type;
}

}  // namespace native_engine::platform
