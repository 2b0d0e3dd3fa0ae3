#pragma once
// Stand-in for the MIDI hub, MIDI access and the virtual keyboard port until the MIDI folder
// provides them, with their interfaces. Without them this engine has no MIDI: the hub reports that
// and opens nothing, the keyboard port is unavailable, and nothing is ever sent. Replace this
// include with the MIDI folder's headers.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/protocol/pending_virtual_midi.h"

namespace native_engine::midi {

inline constexpr std::string_view NO_MIDI = "MIDI support could not be initialized";

struct MonitorEvent {
  harmalux::Instant at;
  std::array<std::uint8_t, 3> bytes{};
  std::uint8_t len = 0;
};

struct MonitorQueue {
  std::string name;
  harmalux::RingConsumer<MonitorEvent> events;
};

struct MonitorList {
  std::mutex mutex;
  std::vector<MonitorQueue> queues;
};

struct NameList {
  std::mutex mutex;
  std::vector<std::string> names;
};

class MidiAccess {
 public:
  void claim(std::uint64_t id, bool on) {
    const std::scoped_lock lock(mutex_);
    if (on) claims_.insert(id);
    else claims_.erase(id);
  }
  void rescan() {}
  bool wanted() const {
    const std::scoped_lock lock(mutex_);
    return !claims_.empty();
  }
  std::optional<bool> shares(std::string_view) const { return std::nullopt; }
  std::vector<std::string> busy() const { return {}; }
  std::vector<std::string> waiting() const { return {}; }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> claims_;
};

// Without a MIDI layer the hub says so once and opens nothing.
inline void spawn_hub(std::shared_ptr<audio::LockedAudioState>, std::shared_ptr<MonitorList>,
                      std::shared_ptr<NameList>, std::shared_ptr<MidiAccess>,
                      std::shared_ptr<std::atomic<std::uint64_t>>) {
  harmalux::log::failure("midi", "no MIDI on this system: {}", NO_MIDI);
}

class VirtualKeyboard {
 public:
  static VirtualKeyboard start(std::shared_ptr<std::atomic<std::uint64_t>> revision) {
    VirtualKeyboard keyboard(std::move(revision));
    const char* setting = std::getenv("HARMALUX_ENGINE_VIRTUAL_MIDI");
    keyboard.set_enabled(!(setting != nullptr && std::string_view(setting) == "0"));
    return keyboard;
  }

  void send(std::span<const std::uint8_t>) {}

  void set_enabled(bool on) {
    const std::scoped_lock lock(*mutex_);
    if (!on) {
      status_.state = VirtualMidiStatus::Off{};
      return;
    }
    harmalux::log::status("midi", "virtual output unavailable: {}", NO_MIDI);
    status_.state = VirtualMidiStatus::Unavailable{std::string(NO_MIDI)};
  }

  VirtualMidiStatus status() const {
    const std::scoped_lock lock(*mutex_);
    return status_;
  }

 private:
  explicit VirtualKeyboard(std::shared_ptr<std::atomic<std::uint64_t>> revision) : revision_(std::move(revision)) {}

  std::shared_ptr<std::atomic<std::uint64_t>> revision_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  VirtualMidiStatus status_;
};

inline bool log_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("HARMALUX_ENGINE_LOG_MIDI");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

// The bytes in hexadecimal until the readable names exist.
inline std::string describe(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
  return text;
}

}  // namespace native_engine::midi
