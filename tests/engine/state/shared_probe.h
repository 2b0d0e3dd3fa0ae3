#pragma once
// The tests' way into the shared state, for what neither the server nor the app may touch: the
// stored project and routing, the plugin maps, the rebuild counters and the hooks a test replaces.
// Each call takes the lock the engine's own code takes for it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/state/shared.h"

namespace native_engine::state::testing {

struct SharedProbe {
  Shared& shared;

  void store(std::optional<project::ProjectSpec> spec) {
    const std::scoped_lock lock(shared.project.mutex);
    shared.project.value = std::move(spec);
  }
  std::optional<project::ProjectSpec> stored() const {
    const std::scoped_lock lock(shared.project.mutex);
    return shared.project.value;
  }
  // For a test that stands in for a thread holding the project while it is busy.
  std::mutex& project_mutex() { return shared.project.mutex; }

  project::Routing routing() const {
    const std::scoped_lock lock(shared.routing.mutex);
    return shared.routing.value;
  }
  void set_live_lane(std::optional<std::string> lane) {
    const std::scoped_lock lock(shared.routing.mutex);
    shared.routing.value.live_lane = std::move(lane);
  }

  // The loaded plugins' controls by key (a null control stands for one that went away), and the
  // states last given for them.
  void add_control(const std::string& key, std::shared_ptr<plugins::PluginControl> control) {
    const std::scoped_lock lock(shared.plugin_controls.mutex);
    shared.plugin_controls.value[key] = std::move(control);
  }
  PluginControls controls() const {
    const std::scoped_lock lock(shared.plugin_controls.mutex);
    return shared.plugin_controls.value;
  }
  void set_plugin_state(const std::string& key, std::string text) {
    const std::scoped_lock lock(shared.plugin_states.mutex);
    shared.plugin_states.value[key] = std::move(text);
  }
  std::map<std::string, std::string> plugin_states() const {
    const std::scoped_lock lock(shared.plugin_states.mutex);
    return shared.plugin_states.value;
  }

  // How rebuilds stand.
  std::uint64_t generation() const { return shared.project_generation.load(); }
  bool rebuilding() const { return shared.rebuilding.load(); }
  bool rebuild_requested() const { return shared.rebuild_requested.load(); }
  void set_rebuild_requested(bool on) { shared.rebuild_requested = on; }
  std::uint64_t missing_clips() const { return shared.missing_clips.load(); }
  void set_notes_heard(std::uint64_t count) { shared.notes_heard.store(count); }
  void set_plugins(std::vector<plugins::PluginInfo> found) {
    const std::scoped_lock lock(shared.plugins.mutex);
    shared.plugins.value = std::move(found);
  }

  // Stand-ins for the player build and for a job's run, and a shorter wait for a full update ring.
  void set_player_builder(PlayerBuilder build) { shared.build_player = std::move(build); }
  void set_rebuild_retry(std::chrono::milliseconds wait) { shared.rebuild_retry = wait; }
  void set_job_runner(jobs::JobRunner run) { shared.job_runner = std::move(run); }

  // What the output callback has: the installed player's lane count (none without a player) and
  // how often it ran.
  std::optional<std::size_t> player_lanes() const {
    const std::scoped_lock lock(shared.audio->mutex);
    if (!shared.audio->state.player) return std::nullopt;
    return shared.audio->state.player->lanes.size();
  }
  std::uint32_t callbacks() const {
    const std::scoped_lock lock(shared.audio->mutex);
    return shared.audio->state.callbacks;
  }

  // Parts that keep their own locks.
  jobs::JobBoard& job_board() { return shared.jobs; }
  media::MediaLibrary& media() { return *shared.media; }
  midi::MonitorQueues& monitors() { return *shared.monitors; }
  const audio::SoundSource& sound() const { return *shared.sound; }
  input::InputHub& input() { return *shared.input; }
};

}  // namespace native_engine::state::testing
