/*
 * Adapts the platform's MIDI layer to the hub's interface. One probe lives as long as the object
 * and lists the sources, while each open makes a client of its own whose lifetime is the
 * connection's.
 */
#include "engine/midi/hub_ports.h"

namespace native_engine::midi {
namespace {

class SystemPorts final : public MidiPorts {
 public:
  explicit SystemPorts(std::unique_ptr<platform::MidiProbe> probe) : probe_(std::move(probe)) {}

  std::vector<std::optional<std::string>> source_names() override {
    std::vector<std::optional<std::string>> names;
    const std::size_t count = probe_->source_count();
    // Each source gets an entry, so a position in the list is the index that open expects.
    for (std::size_t i = 0; i < count; ++i) names.push_back(probe_->source_name(i));
    return names;
  }

  OpenOutcome open(std::size_t index, const std::string& name, platform::MidiMessageCallback callback,
                   void* data) override {
    auto client = platform::MidiInputConnection::create("harmalux");
    // The reason is dropped on purpose: an error without text tells the hub to retry silently.
    if (!client) return std::unexpected(std::nullopt);
    if (auto connected = (*client)->connect(index, name, "harmalux-in", callback, data); !connected)
      return std::unexpected(connected.error());
    // The shared pointer keeps the typed deleter, so dropping the last reference still destroys
    // the client properly.
    return InputConnection(std::move(*client));
  }

 private:
  std::unique_ptr<platform::MidiProbe> probe_;
};

}  // namespace

std::expected<std::unique_ptr<MidiPorts>, std::string> system_ports() {
  auto probe = platform::MidiProbe::create("harmalux-probe");
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<SystemPorts>(std::move(*probe));
}

}  // namespace native_engine::midi
