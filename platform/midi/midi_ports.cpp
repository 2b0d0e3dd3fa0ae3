#include "platform/midi/midi_ports.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace native_engine::platform {
namespace {

void quiet(const char*) {}

// JACK prints its own complaints when no server answers; the engine reports MIDI in its own words.
bool jack_reachable() {
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
  });
  jack_status_t status{};
  jack_client_t* client = jack_client_open("harmalux-check", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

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

// Builds an RtMidi object on the ALSA sequencer when there is one, else on a running JACK server.
template <typename Port>
std::unique_ptr<Port> open_client(const std::string& client_name, ErrorNote& note) {
  std::unique_ptr<Port> port;
  if (alsa_sequencer_present()) {
    try {
      port = std::make_unique<Port>(RtMidi::LINUX_ALSA, client_name);
    } catch (const RtMidiError&) {
    }
  }
  if (!port && jack_reachable()) {
    try {
      port = std::make_unique<Port>(RtMidi::UNIX_JACK, client_name);
    } catch (const RtMidiError&) {
    }
  }
  if (!port) return nullptr;
  port->setErrorCallback(&ErrorNote::record, &note);
  // JACK connects on first use: make it happen now, so that a lost server shows here.
  note.clear();
  port->getPortCount();
  if (note.type && *note.type != RtMidiError::WARNING) return nullptr;
  if (note.type && note.text.find("not running") != std::string::npos) return nullptr;
  return port;
}

}  // namespace

std::optional<std::string_view> midi_system() {
  if (alsa_sequencer_present()) return "ALSA";
  if (jack_reachable()) return "JACK";
  return std::nullopt;
}

// ---- MidiProbe

struct MidiProbe::Impl {
  ErrorNote note;
  std::unique_ptr<RtMidiIn> in;
};

MidiProbe::MidiProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MidiProbe::~MidiProbe() = default;

std::expected<std::unique_ptr<MidiProbe>, std::string> MidiProbe::create(const std::string& client_name) {
  auto impl = std::make_unique<Impl>();
  impl->in = open_client<RtMidiIn>(client_name, impl->note);
  if (!impl->in) return std::unexpected(std::string(MIDI_UNAVAILABLE));
  return std::unique_ptr<MidiProbe>(new MidiProbe(std::move(impl)));
}

std::size_t MidiProbe::source_count() { return impl_->in->getPortCount(); }

std::optional<std::string> MidiProbe::source_name(std::size_t index) {
  impl_->note.clear();
  auto name = impl_->in->getPortName(static_cast<unsigned>(index));
  if (impl_->note.type || name.empty()) return std::nullopt;
  return name;
}

// ---- MidiInputConnection

struct MidiInputConnection::Impl {
  ErrorNote note;
  MidiMessageCallback callback = nullptr;
  void* data = nullptr;
  std::unique_ptr<RtMidiIn> in;

  static void deliver(double stamp, std::vector<unsigned char>* message, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (message == nullptr || impl->callback == nullptr) return;
    impl->callback(stamp, std::span<const std::uint8_t>(message->data(), message->size()), impl->data);
  }
};

MidiInputConnection::MidiInputConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MidiInputConnection::~MidiInputConnection() {
  if (impl_ && impl_->in) {
    impl_->in->cancelCallback();
    impl_->in->closePort();
  }
}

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
  // The list may have changed since the caller read it.
  if (index >= in.getPortCount() || in.getPortName(static_cast<unsigned>(index)) != source_name)
    return std::unexpected(std::string(MIDI_INVALID_PORT));
  impl_->callback = callback;
  impl_->data = data;
  in.ignoreTypes(true, true, true);
  in.setCallback(&Impl::deliver, impl_.get());
  impl_->note.clear();
  in.openPort(static_cast<unsigned>(index), port_name);
  if (!impl_->note.type || *impl_->note.type == RtMidiError::WARNING) return {};
  in.cancelCallback();
  if (*impl_->note.type == RtMidiError::INVALID_PARAMETER) return std::unexpected(std::string(MIDI_INVALID_PORT));
  if (impl_->note.text.find("connect") != std::string::npos)
    return std::unexpected(std::string(MIDI_PORT_NOT_CONNECTED));
  return std::unexpected(std::string(MIDI_PORT_NOT_CREATED));
}

// ---- MidiVirtualSource

struct MidiVirtualSource::Impl {
  ErrorNote note;
  std::unique_ptr<RtMidiOut> out;
};

MidiVirtualSource::MidiVirtualSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MidiVirtualSource::~MidiVirtualSource() {
  if (impl_ && impl_->out) impl_->out->closePort();
}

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
