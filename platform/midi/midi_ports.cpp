#include "platform/midi/midi_ports.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace native_engine::platform {
namespace {

void quiet(const char*) {}

// libjack is not safe for clients opened and closed on several threads at once (the hub's thread,
// the keyboard's caller, a page's task): every client of this layer is made and dropped under
// this one lock.
std::timed_mutex& client_lock() {
  static std::timed_mutex lock;
  return lock;
}

// libjack keeps a store shared by every JACK program of the user; a process that ends while one of
// its threads is inside a client's open or close leaves that store locked, and every later JACK
// client of the user, in any program, waits forever. The process ends holding the client lock, so
// between such calls; the wait is bounded for an open that never returns (a server that hangs).
void hold_clients_at_exit() { (void)client_lock().try_lock_for(std::chrono::seconds(3)); }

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
    std::atexit(hold_clients_at_exit);
  });
}

// RtMidi reports a missing JACK server on std::cerr while it is built, before an error callback can
// be set; the layer asks again right after and answers in its own words. Nothing else here writes
// to std::cerr, and every RtMidi object is built under the client lock.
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

// Builds an RtMidi object on the ALSA sequencer when there is one, else on a JACK server, and
// makes it reach the server now, so that a missing or lost server shows here: its own client
// open answers whether MIDI is reachable.
template <typename Port>
ClientPtr<Port> open_client(const std::string& client_name, ErrorNote& note) {
  silence_jack();
  ClientPtr<Port> port;
  {
    std::scoped_lock hold(client_lock());
    MutedCerr muted;
    if (alsa_sequencer_present()) {
      try {
        port.reset(new Port(RtMidi::LINUX_ALSA, client_name));
      } catch (const RtMidiError&) {
      }
    }
    if (!port) {
      try {
        port.reset(new Port(RtMidi::UNIX_JACK, client_name));
      } catch (const RtMidiError&) {
      }
    }
    if (!port) return nullptr;
    port->setErrorCallback(&ErrorNote::record, &note);
    // A JACK object whose client did not open tries again here, and says so through the note.
    note.clear();
    port->getPortCount();
  }
  // Dropped after the lock is released: the deleter takes it.
  if (note.type && *note.type != RtMidiError::WARNING) return nullptr;
  if (note.type && note.text.find("not running") != std::string::npos) return nullptr;
  return port;
}

// Where the port named name is now: at index when it is still there, else wherever it moved.
std::optional<std::size_t> find_port(RtMidiIn& in, std::size_t index, std::string_view name) {
  const std::size_t count = in.getPortCount();
  if (index < count && in.getPortName(static_cast<unsigned>(index)) == name) return index;
  for (std::size_t i = 0; i < count; ++i)
    if (in.getPortName(static_cast<unsigned>(i)) == name) return i;
  return std::nullopt;
}

}  // namespace

void end_midi_clients() { hold_clients_at_exit(); }

std::optional<std::string_view> midi_system() {
  if (alsa_sequencer_present()) return "ALSA";
  silence_jack();
  std::scoped_lock hold(client_lock());
  jack_status_t status{};
  jack_client_t* client = jack_client_open("harmalux-check", JackNoStartServer, &status);
  if (client == nullptr) return std::nullopt;
  jack_client_close(client);
  return "JACK";
}

// ---- MidiProbe

// On JACK the probe is a plain client that is never activated: listing ports needs no process
// callback, and an active client would be woken by the server every period for nothing. It lists
// what an RtMidi input lists (the MIDI output ports, in the server's order), so names and indexes
// match the input connections.
struct MidiProbe::Impl {
  ErrorNote note;
  ClientPtr<RtMidiIn> in;
  jack_client_t* jack = nullptr;

  ~Impl() {
    if (jack == nullptr) return;
    std::scoped_lock hold(client_lock());
    jack_client_close(jack);
  }
  // The JACK sources now; none without a JACK client.
  std::vector<std::string> jack_sources() const {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(jack, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    if (ports == nullptr) return names;
    for (std::size_t i = 0; ports[i] != nullptr; ++i) names.emplace_back(ports[i]);
    jack_free(static_cast<void*>(ports));
    return names;
  }
};

MidiProbe::MidiProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiProbe::~MidiProbe() = default;

std::expected<std::unique_ptr<MidiProbe>, std::string> MidiProbe::create(const std::string& client_name) {
  auto impl = std::make_unique<Impl>();
  if (alsa_sequencer_present()) {
    impl->in = open_client<RtMidiIn>(client_name, impl->note);
  } else {
    silence_jack();
    std::scoped_lock hold(client_lock());
    impl->jack = jack_client_open(client_name.c_str(), JackNoStartServer, nullptr);
  }
  if (!impl->in && impl->jack == nullptr) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiProbe>(new MidiProbe(std::move(impl)));
}

std::size_t MidiProbe::source_count() {
  if (impl_->jack != nullptr) return impl_->jack_sources().size();
  return impl_->in->getPortCount();
}

std::optional<std::string> MidiProbe::source_name(std::size_t index) {
  if (impl_->jack != nullptr) {
    auto names = impl_->jack_sources();
    if (index >= names.size()) return std::nullopt;
    return std::move(names[index]);
  }
  impl_->note.clear();
  auto name = impl_->in->getPortName(static_cast<unsigned>(index));
  if (impl_->note.type || name.empty()) return std::nullopt;
  return name;
}

// ---- MidiInputConnection

// The object is dropped before the callback's target (members go in reverse order), and dropping it
// stops the callbacks; cancelling the callback first would race with a message being delivered.
struct MidiInputConnection::Impl {
  ErrorNote note;
  MidiMessageCallback callback = nullptr;
  void* data = nullptr;
  ClientPtr<RtMidiIn> in;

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
  auto impl = std::make_unique<Impl>();
  impl->in = open_client<RtMidiIn>(client_name, impl->note);
  if (!impl->in) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiInputConnection>(new MidiInputConnection(std::move(impl)));
}

std::expected<void, std::string> MidiInputConnection::connect(std::size_t index, std::string_view source_name,
                                                              const std::string& port_name,
                                                              MidiMessageCallback callback, void* data) {
  auto& in = *impl_->in;
  impl_->note.clear();
  // Other programs add and remove ports at any time: the source may have moved since the caller
  // listed it, or gone.
  const auto found = find_port(in, index, source_name);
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
};

MidiVirtualSource::MidiVirtualSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiVirtualSource::~MidiVirtualSource() = default;

std::expected<std::unique_ptr<MidiVirtualSource>, std::string> MidiVirtualSource::create(
    const std::string& client_name, const std::string& source_name) {
  auto impl = std::make_unique<Impl>();
  impl->out = open_client<RtMidiOut>(client_name, impl->note);
  if (!impl->out) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  impl->note.clear();
  impl->out->openVirtualPort(source_name);
  if (impl->note.type && *impl->note.type != RtMidiError::WARNING)
    return std::unexpected(std::string(MIDI_SOURCE_NOT_CREATED));
  return std::unique_ptr<MidiVirtualSource>(new MidiVirtualSource(std::move(impl)));
}

bool MidiVirtualSource::send(std::span<const std::uint8_t> message) {
  impl_->note.clear();
  impl_->out->sendMessage(message.data(), message.size());
  return !impl_->note.type;
}

}  // namespace native_engine::platform
