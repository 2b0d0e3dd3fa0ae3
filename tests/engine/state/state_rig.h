/*
 * Puts the test in the place of the audio callback and the host thread: a call on the shared state
 * queues its results, and they wait until the test drains them. Draining empties a queue, so a
 * second drain sees just what arrived in between. The describe functions then turn commands and
 * host requests into strings that can be compared with a table. In the other direction, the rig
 * and the shared state hold the same engine info, audio state and input hub, so a value the test
 * writes there is what the engine code reads next.
 */
#pragma once
// A shared state whose far ends the test holds: the command and update rings, the audio-host
// requests, the audio state, the output's details and the input hub it was made from, a private
// configuration folder; plus fake plugin controls and players for rebuilds.

#include <expected>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_paths.h"
#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/audio/host_request.h"
#include "engine/state/shared.h"
#include "shared_probe.h"

namespace native_engine::state::testing {

using Message = protocol::ClientMessage;

// A loaded plugin's control that remembers what it was asked.
class FakeControl : public plugins::PluginControl {
 public:
  // The list is fixed: a value given to set_param is recorded but does not show up here.
  std::vector<plugins::ParamInfo> params() override { return {{7, "Cutoff", 0, 1, 0.5f, 0.25f, "Hz"}}; }
  void set_param(std::uint32_t id, float value) override {
    const std::scoped_lock lock(mutex);
    // Calls are kept in order, repeated ids included, and the value is not checked against the
    // listed range.
    set.emplace_back(id, value);
  }
  // Read without the lock, so a test fills it in before another thread can call.
  std::optional<std::vector<std::uint8_t>> state() override { return saved; }
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override {
    // The hook runs before the lock is taken, so it may block or use this control itself;
    // std::mutex is not recursive, and under the lock that would deadlock.
    if (on_set_state) on_set_state();
    const std::scoped_lock lock(mutex);
    // Recorded before the refusal is looked at, so restored also holds the bytes of calls that
    // failed.
    restored.emplace_back(bytes.begin(), bytes.end());
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  void prepare_automation(std::uint32_t) override {}

  // Guards set and restored, which engine threads may append to; a test that reads them while such
  // a thread runs has to take it too.
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, float>> set;
  std::vector<std::vector<std::uint8_t>> restored;
  std::optional<std::vector<std::uint8_t>> saved;
  // When set, every set_state call fails with this text.
  std::optional<std::string> refuse;
  std::function<void()> on_set_state;
};

// A plugin instrument that hands out one control and notes the thread it is freed on.
class FakePlugin : public plugins::NativePlugin {
 public:
  // Both arguments may be empty: a null control is handed out as it is, and without a hook the
  // destructor does nothing extra.
  explicit FakePlugin(std::shared_ptr<plugins::PluginControl> control, std::function<void()> on_free = {})
      : control_(std::move(control)), on_free_(std::move(on_free)) {}
  ~FakePlugin() override {
    // Runs on whichever thread deletes the plugin, and before the members go, so the control is
    // still held during the hook.
    if (on_free_) on_free_();
  }
  const plugins::PluginInfo& info() const override { return info_; }
  void process(std::span<float>, std::span<float>) override {}
  void note(std::uint8_t, std::uint8_t) override {}
  void all_notes_off() override {}
  // Hands out a share of the control, which can therefore outlive the plugin. A test can tell that
  // the plugin is gone when the use count falls back to its own one.
  std::shared_ptr<plugins::PluginControl> control() override { return control_; }

 private:
  std::shared_ptr<plugins::PluginControl> control_;
  std::function<void()> on_free_;
  plugins::PluginInfo info_;
};

// A short busy wait that shifts one racing thread against another without a system call.
inline void spin(std::uint32_t rounds) {
  // The empty asm claims to read and change i, so the compiler cannot drop the loop or fold it
  // into one step.
  for (std::uint32_t i = 0; i < rounds; ++i) asm volatile("" : "+r"(i));
}

inline project::LaneSpec lane(std::string id, float gain = 1.0f) {
  project::LaneSpec spec;
  spec.id = std::move(id);
  spec.gain = gain;
  return spec;
}

inline project::ProjectSpec project_of(std::size_t lanes) {
  project::ProjectSpec spec;
  // The ids count from zero, so project_of(3) has lane-0, lane-1 and lane-2. Tests rely on these
  // names for the live lane and for control keys such as instrument:lane-0.
  for (std::size_t i = 0; i < lanes; ++i) spec.lanes.push_back(lane(fmt::format("lane-{}", i)));
  return spec;
}

// A quick stand-in for the player build: lanes with the project's mix values and no sound.
inline project::ProjectPlayer plain_build(const project::ProjectSpec& spec) {
  project::ProjectPlayer player;
  // Lanes start out with default values, and just the three copied below differ. A builder that
  // adds a plugin to lane 0 afterwards needs a project with at least one lane.
  player.lanes.resize(spec.lanes.size());
  for (std::size_t i = 0; i < spec.lanes.size(); ++i) {
    player.lanes[i].id = spec.lanes[i].id;
    player.lanes[i].gain = spec.lanes[i].gain;
    player.lanes[i].mute = spec.lanes[i].mute;
  }
  return player;
}

struct Rig {
  harmalux::testing::ScopedEnv env;
  std::filesystem::path home;
  // The rings have the engine's own capacities, so a test can fill one exactly by pushing that
  // many items. They allow a single producer at a time, so a test pushes only while no engine
  // thread might.
  harmalux::RingEnds<synth::Command> commands = harmalux::make_spsc_ring<synth::Command>(audio::COMMAND_SLOTS);
  harmalux::RingEnds<project::ProjectUpdate> updates =
      harmalux::make_spsc_ring<project::ProjectUpdate>(audio::UPDATE_SLOTS);
  audio::ChannelEnds<audio::HostRequest> host = audio::make_channel<audio::HostRequest>();
  // These one-slot rings are separate from the ones above: commands and updates sent by the shared
  // state never reach this audio state, and a rebuilt player is found on the update ring instead.
  std::shared_ptr<audio::LockedAudioState> audio_state = std::make_shared<audio::LockedAudioState>(
      harmalux::make_spsc_ring<synth::Command>(1).consumer, harmalux::make_spsc_ring<audio::Telemetry>(1).producer,
      harmalux::make_spsc_ring<project::ProjectUpdate>(1).consumer,
      harmalux::make_spsc_ring<project::Retired>(1).producer);
  std::shared_ptr<audio::LockedEngineInfo> engine_info = std::make_shared<audio::LockedEngineInfo>();
  std::shared_ptr<input::InputHub> input = std::make_shared<input::InputHub>();
  // Declared last and so destroyed first, while the environment and the folder path are still in
  // place.
  std::shared_ptr<Shared> shared;

  Rig() {
    // The folder is named after the running test. Outside a test current_test_info returns null,
    // so a rig must be made inside a test body or fixture.
    home = harmalux::testing::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The environment has to be set before the shared state is built and used, so that preference
    // files land in the folder that file() reads.
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    // No MIDI system: a test server elsewhere on this machine is never reached.
    env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
    auto revision = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared = std::make_shared<Shared>(SharedParts{
        .audio = audio_state,
        .commands = commands.producer,
        .host_requests = host.sender,
        .engine_info = engine_info,
        .midi_inputs = std::make_shared<midi::InputNames>(),
        .midi_access = std::make_shared<midi::MidiAccess>(),
        .monitors = std::make_shared<midi::MonitorQueues>(),
        .revision = revision,
        .origins = {},
        .updates = updates.producer,
        .input = input,
        .heard = audio_state->state.heard,
        .sound = audio_state->state.source,
        .keyboard = midi::VirtualKeyboard{},  // off: a test publishes nothing
        .meter = audio_state->state.output_meter,
    });
    // This default ignores routing, so its players have no live lane taken from it. A test about
    // routing ids puts the real build back.
    probe().set_player_builder([](const project::ProjectSpec& spec, const media::MediaLibrary&,
                                  const synth::SharedSoundFont&, std::uint32_t,
                                  const project::Routing&) { return plain_build(spec); });
    // A rebuild that meets a full ring waits this long between tries; a short wait keeps those
    // tests quick.
    probe().set_rebuild_retry(std::chrono::milliseconds(5));
    // Leaves the shared state's copy as the sender in use. It must come after construction, or the
    // shared state would be given an empty one.
    host.sender = {};
  }

  // The probe holds a plain reference, so it must not outlive the shared state.
  SharedProbe probe() const { return SharedProbe{*shared}; }
  std::uint64_t revision() const { return shared->current_revision(); }

  std::vector<synth::Command> drain_commands() {
    std::vector<synth::Command> out;
    while (auto command = commands.consumer.try_pop()) out.push_back(*command);
    return out;
  }
  std::vector<audio::HostRequest> drain_host() {
    std::vector<audio::HostRequest> out;
    while (true) {
      auto received = host.receiver.try_receive();
      // Nothing here waits, so a request counts only if it was queued before the drain. An empty
      // channel simply ends the loop.
      if (!received.item) break;
      out.push_back(std::move(*received.item));
    }
    return out;
  }
  // Updates are moved out because a player has a single owner; dropping the returned vector frees
  // its players on the test's thread.
  std::vector<project::ProjectUpdate> drain_updates() {
    std::vector<project::ProjectUpdate> out;
    while (auto update = updates.consumer.try_pop()) out.push_back(std::move(*update));
    return out;
  }
  // What the update ring held, in order: "Player", "Notes" or "Clear".
  std::vector<std::string> update_kinds() {
    std::vector<std::string> out;
    // This empties the ring, players included, so last_player finds nothing afterwards.
    for (const auto& update : drain_updates()) {
      out.push_back(std::holds_alternative<project::ProjectUpdate::Player>(update.kind)  ? "Player"
                    : std::holds_alternative<project::ProjectUpdate::Notes>(update.kind) ? "Notes"
                                                                                          : "Clear");
    }
    return out;
  }
  // The last player on the update ring, the others dropped.
  std::unique_ptr<project::ProjectPlayer> last_player() {
    // Stays null when no player was queued. Notes or a clear that follow the last player do not
    // affect the result.
    std::unique_ptr<project::ProjectPlayer> last;
    for (auto& update : drain_updates()) {
      if (auto* player = std::get_if<project::ProjectUpdate::Player>(&update.kind)) last = std::move(player->player);
    }
    return last;
  }
  void store(project::ProjectSpec spec) { probe().store(std::move(spec)); }
  std::optional<project::ProjectSpec> stored() { return probe().stored(); }
  std::string file(const std::string& name) const {
    std::ifstream in(home / "config" / "Harmalux" / name);
    // The text comes back untrimmed, so a comparison also covers line ends. A missing file reads
    // as an empty string, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<protocol::ServerMessage> outbox() { return shared->take_outbox(); }
  // Stands for an output that has been opened, at a fixed rate of 48000.
  void set_engine_info(std::string device, std::uint32_t frames) {
    const std::scoped_lock lock(engine_info->mutex);
    engine_info->info.device = std::move(device);
    engine_info->info.frames = frames;
    engine_info->info.sample_rate = 48000;
  }
};

// Joins several lambdas into one visitor by inheriting their call operators. Without a catch-all,
// a new variant alternative fails to compile until it gets its own line of text.
template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

inline std::string lane_text(const std::optional<std::uint16_t>& lane) {
  // Tests whether a lane is present, not its value, so lane 0 gives "0" and only an absent lane
  // gives "none".
  return lane ? std::to_string(*lane) : std::string("none");
}

// One readable line per command, for comparing tables.
inline std::string describe(const synth::Command& command) {
  using C = synth::Command;
  return std::visit(
      Overloaded{
          [](const C::NoteOn& c) { return fmt::format("NoteOn {} {}", c.note, c.velocity); },
          [](const C::NoteOff& c) { return fmt::format("NoteOff {}", c.note); },
          [](const C::SetPreset& c) { return fmt::format("SetPreset {}", c.index); },
          [](const C::SetVolume& c) { return fmt::format("SetVolume {}", c.volume); },
          [](const C::AllNotesOff&) { return std::string("AllNotesOff"); },
          [](const C::SetMidiThrough& c) { return fmt::format("SetMidiThrough {}", c.on); },
          [](const C::UseGm& c) { return fmt::format("UseGm {} {}", c.bank, c.program); },
          [](const C::Play& c) { return fmt::format("Play {}", c.from); },
          [](const C::Stop&) { return std::string("Stop"); },
          [](const C::SetMasterLevel& c) { return fmt::format("SetMasterLevel {}", c.level); },
          [](const C::SetLaneMix& c) {
            return fmt::format("SetLaneMix {} {} {} {} {}", c.lane, c.gain, c.pan, c.mute, c.solo);
          },
          [](const C::SetLaneSend& c) { return fmt::format("SetLaneSend {} {} {}", c.lane, c.send, c.level); },
          [](const C::SetBusReturn& c) { return fmt::format("SetBusReturn {} {}", c.bus, c.level); },
          [](const C::RetuneInsert& c) {
            // The target is itself a variant and is put into words first: insert 0 of bus 1 with 3
            // bands, enabled, reads "RetuneInsert bus 1 0 bands 3 true". Only the number of bands
            // is shown, not their settings.
            const std::string target = std::visit(
                Overloaded{[](const synth::InsertTarget::Lane& t) { return fmt::format("lane {}", t.index); },
                           [](const synth::InsertTarget::Bus& t) { return fmt::format("bus {}", t.index); },
                           [](const synth::InsertTarget::Master&) { return std::string("master"); }},
                c.target.kind);
            return fmt::format("RetuneInsert {} {} bands {} {}", target, c.insert, c.band_count, c.enabled);
          },
          [](const C::SetLiveLane& c) { return "SetLiveLane " + lane_text(c.lane); },
          [](const C::SetMonitorLane& c) { return "SetMonitorLane " + lane_text(c.lane); },
      },
      command.kind);
}

inline std::vector<std::string> describe_all(const std::vector<synth::Command>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) out.push_back(describe(command));
  return out;
}

inline std::string describe(const audio::HostRequest& request) {
  using R = audio::HostRequest;
  return std::visit(Overloaded{[](const R::Output& r) {
                                 // An absent device is written as "default", so a device of that
                                 // very name would read the same.
                                 return fmt::format("Output {} {}", r.device.value_or("default"), r.frames);
                               },
                               [](const R::OpenInput& r) { return "OpenInput " + r.device.value_or("default"); },
                               [](const R::CloseInput&) { return std::string("CloseInput"); }},
                    request.kind);
}

inline std::vector<std::string> describe_all(const std::vector<audio::HostRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(describe(request));
  return out;
}

}  // namespace native_engine::state::testing
