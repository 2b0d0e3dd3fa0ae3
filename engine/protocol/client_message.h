#pragma once
// A page's request as plain values: one alternative per kind, in the order of the kinds' numbers,
// each with its fields in the order pages send them. A message owns all its data.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/effects/insert_spec.h"
#include "engine/project/project_spec.h"
#include "engine/jobs/job_ticket.h"
#include "engine/wire/number_map.h"

namespace native_engine::protocol {

// One lane's entry of "setMix".
struct LaneMixSpec {
  std::string id;
  float gain = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  wire::NumberMap sends;  // bus id -> level; empty when absent
  std::vector<effects::InsertSpec> inserts;

  bool operator==(const LaneMixSpec&) const = default;
};

// One bus's entry of "setMix".
struct BusMixSpec {
  std::string id;
  float return_level = 0;  // "returnLevel"
  std::vector<effects::InsertSpec> inserts;

  bool operator==(const BusMixSpec&) const = default;
};

struct ClientMessage {
  struct SetBuffer {
    std::uint32_t frames = 0;
  };
  struct SetExclusiveOutput {
    bool on = false;
  };
  struct SetOutputDevice {
    std::string name;
  };
  struct SetPreset {
    std::string name;
  };
  struct SetVolume {
    float value = 0;
  };
  struct NoteOn {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
  };
  struct NoteOff {
    std::uint8_t pitch = 0;
  };
  struct AllNotesOff {};
  struct SetMidiThrough {
    bool enabled = false;
  };
  struct UseGm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;
  };
  struct ClearProject {};
  struct SetProject {
    project::ProjectSpec project;
  };
  struct SetMix {
    std::vector<LaneMixSpec> lanes;
    std::vector<BusMixSpec> buses;  // empty when absent
    float master = 0;
    std::vector<effects::InsertSpec> master_inserts;  // "masterInserts"; empty when absent
  };
  struct SetLiveLane {
    std::optional<std::string> lane;
  };
  struct OpenInput {
    std::optional<std::string> device;
  };
  struct CloseInput {};
  struct ClaimMidi {};
  struct ReleaseMidi {};
  struct SetMonitorLane {
    std::optional<std::string> lane;
  };
  struct RecordStart {
    std::string lane;
    bool free = false;
  };
  struct RecordStop {};
  struct FetchTake {
    std::string id;
  };
  struct SetVirtualMidi {
    bool enabled = false;
  };
  struct ScanPlugins {};
  struct PluginParams {
    std::string key;
  };
  struct SetPluginParam {
    std::string key;
    std::uint32_t id = 0;
    float value = 0;
  };
  struct PluginState {
    std::string key;
  };
  struct RunJob {
    std::unique_ptr<jobs::JobTicket> job;
  };
  struct OpenPluginWindow {
    std::string key;
    std::string title;
  };
  struct Play {
    double from = 0;  // seconds
  };
  struct Stop {};

  using Kind = std::variant<SetBuffer, SetExclusiveOutput, SetOutputDevice, SetPreset, SetVolume, NoteOn, NoteOff,
                            AllNotesOff, SetMidiThrough, UseGm, ClearProject, SetProject, SetMix, SetLiveLane,
                            OpenInput, CloseInput, ClaimMidi, ReleaseMidi, SetMonitorLane, RecordStart, RecordStop,
                            FetchTake, SetVirtualMidi, ScanPlugins, PluginParams, SetPluginParam, PluginState, RunJob,
                            OpenPluginWindow, Play, Stop>;

  Kind kind;
};

// The "type" of each kind, by its index in ClientMessage::Kind.
inline constexpr std::array<std::string_view, 31> CLIENT_KIND_NAMES{
    "setBuffer",   "setExclusiveOutput", "setOutputDevice", "setPreset",      "setVolume",    "noteOn",
    "noteOff",     "allNotesOff",        "setMidiThrough",  "useGm",          "clearProject", "setProject",
    "setMix",      "setLiveLane",        "openInput",       "closeInput",     "claimMidi",    "releaseMidi",
    "setMonitorLane", "recordStart",     "recordStop",      "fetchTake",      "setVirtualMidi", "scanPlugins",
    "pluginParams", "setPluginParam",    "pluginState",     "runJob",         "openPluginWindow", "play",
    "stop"};

static_assert(std::variant_size_v<ClientMessage::Kind> == CLIENT_KIND_NAMES.size());

inline std::string_view kind_name(const ClientMessage& message) { return CLIENT_KIND_NAMES[message.kind.index()]; }

}  // namespace native_engine::protocol
