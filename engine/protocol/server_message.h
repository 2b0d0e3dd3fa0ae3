/*
 * Holds the data that server_json.cpp writes out, with no behaviour beyond two small mappings.
 * States that exclude each other are variants, so a failure's message can't exist beside a ready
 * state. The records ahead of ServerMessage compare by value, while the message structs define no
 * comparison. sound_font_info converts the installer's status for Hello, and kind_name finds a
 * message's wire name from its variant index, which ties the order of the alternatives to the
 * order of the names.
 */
#pragma once
// What the engine tells pages, as plain values: one alternative per kind, each with its fields in
// the order they are written. A field without a value is an empty optional (written as null).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/meter/note_latency.h"
#include "engine/plugins/native_plugin.h"
#include "engine/midi/virtual_keyboard.h"
#include "engine/sf/soundfont_status.h"

namespace native_engine::protocol {

// The SoundFont's state.
struct SoundFontInfo {
  struct Missing {
    // Even an empty state needs this: a variant can be compared only if all its alternatives can,
    // and without it the defaulted comparison of SoundFontInfo would be deleted.
    bool operator==(const Missing&) const = default;
  };
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Missing, Loading, Ready, Failed> state{Missing{}};

  bool operator==(const SoundFontInfo&) const = default;
};

// The installer's status as "hello" carries it.
inline SoundFontInfo sound_font_info(const sf::SoundFontStatus& status) {
  // With no default label, a compiler can warn when a state is added to the enum and not handled
  // here.
  switch (status.state) {
    case sf::SoundFontStatus::State::missing: return {SoundFontInfo::Missing{}};
    case sf::SoundFontStatus::State::loading: return {SoundFontInfo::Loading{}};
    case sf::SoundFontStatus::State::ready: return {SoundFontInfo::Ready{}};
    // The status text is carried over for this state alone; in the others it is dropped.
    case sf::SoundFontStatus::State::failed: return {SoundFontInfo::Failed{status.message}};
  }
  // Reached only by a value outside the four states; the result is then Missing, the variant's
  // initial state.
  return {};
}

// What live notes play.
struct InstrumentInfo {
  struct Synth {
    std::string preset;
    bool operator==(const Synth&) const = default;
  };
  struct Gm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;
    bool operator==(const Gm&) const = default;
  };

  // Starts as a synth with an empty preset name until it is assigned.
  std::variant<Synth, Gm> kind{Synth{}};

  bool operator==(const InstrumentInfo&) const = default;
};

struct PresetInfo {
  std::string name;
  std::string label;
  bool operator==(const PresetInfo&) const = default;
};

struct MediaFailure {
  std::string key;
  std::string message;
  bool operator==(const MediaFailure&) const = default;
};

// Finished and failed media are listed by key, but those still loading are only counted.
struct MediaInfo {
  std::vector<std::string> ready;
  std::uint64_t loading = 0;
  std::vector<MediaFailure> failed;
  bool operator==(const MediaInfo&) const = default;
};

struct InputStatus {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float latency_ms = 0;
  bool recording = false;
  bool operator==(const InputStatus&) const = default;
};

struct ProjectInfo {
  std::uint64_t lanes = 0;
  std::uint64_t missing = 0;
  bool operator==(const ProjectInfo&) const = default;
};

struct ServerMessage {
  // The fields are written one by one in write_fields, so a new one needs a line there as well.
  struct Hello {
    std::string version;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    std::optional<std::array<std::uint32_t, 2>> buffer_range;  // smallest, largest
    std::string output_device;
    std::vector<std::string> output_devices;
    std::string driver;
    std::optional<bool> exclusive_output;  // never reported: always none
    std::vector<std::string> midi_inputs;
    std::vector<std::string> midi_busy;
    std::vector<std::string> midi_waiting;
    std::vector<PresetInfo> presets;
    std::string preset;
    float volume = 0;
    bool midi_through = false;
    InstrumentInfo instrument;
    SoundFontInfo sound_font;
    MediaInfo media;
    std::optional<ProjectInfo> project;
    std::optional<InputStatus> input;
    std::vector<std::string> input_devices;
    midi::VirtualMidiStatus virtual_midi;
    std::vector<plugins::PluginInfo> plugins;
    std::vector<std::string> jobs;
  };
  struct PluginParams {
    std::string key;
    std::vector<plugins::ParamInfo> params;
  };
  struct Job {
    std::string id;
    std::string state;
    // Written as null when absent, so it is part of each job message whatever the state.
    std::optional<std::string> error;
  };
  struct PluginState {
    std::string key;
    std::string state;  // Base64
  };
  // Carries no data: its arrival is the whole message.
  struct ProjectTaken {};
  struct Stats {
    std::uint64_t voices = 0;
    float cpu_load = 0;
    float output_latency_ms = 0;
    meter::NoteLatency note_latency;
    std::uint64_t xruns = 0;
    // A double, because a float is too coarse for long projects: past 512 seconds its steps are
    // about 0.00006 s, nearly three samples at 48 kHz.
    double position = 0;  // seconds
    bool playing = false;
    float input_peak = 0;
  };
  struct Midi {
    std::string input;
    std::vector<std::uint8_t> bytes;
    std::optional<double> project_time;  // seconds
  };
  struct Take {
    std::string id;
    std::string lane;
    double start = 0;  // seconds
    std::uint32_t sample_rate = 0;
    // 64 bits wide: at 48 kHz a 32-bit count would wrap after roughly 25 hours.
    std::uint64_t frames = 0;
  };
  struct Error {
    std::string message;
  };

  using Kind = std::variant<Hello, PluginParams, Job, PluginState, ProjectTaken, Stats, Midi, Take, Error>;

  // A default-constructed message is a Hello, the first alternative.
  Kind kind;
};

// The "type" of each kind, by its index in ServerMessage::Kind.
inline constexpr std::array<std::string_view, 9> SERVER_KIND_NAMES{
    "hello", "pluginParams", "job", "pluginState", "projectTaken", "stats", "midi", "take", "error"};

// Checks the number of names, not their order. A kind inserted in the middle of the variant needs
// its name at the same place in the array, or the later kinds are sent under the wrong type.
static_assert(std::variant_size_v<ServerMessage::Kind> == SERVER_KIND_NAMES.size());

// A Stats message has index 5 and so gives "stats". The view refers to a string literal and stays
// valid after the message is gone.
inline std::string_view kind_name(const ServerMessage& message) { return SERVER_KIND_NAMES[message.kind.index()]; }

}  // namespace native_engine::protocol
