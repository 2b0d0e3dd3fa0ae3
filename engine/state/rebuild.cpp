// Project rebuilds: at most one build runs at a time, and any number of requests that arrive during
// a build cause exactly one further build after it.

#include <thread>
#include <utility>

#include "base/log.h"
#include "engine/state/shared.h"

namespace native_engine::state {

namespace {

// The states that a build of the project loads into its plugins, by plugin key: plugin inserts by
// their id, plugin instruments as "instrument:{lane id}".
std::map<std::string, std::string> plugin_states_of(const project::ProjectSpec& spec) {
  std::map<std::string, std::string> states;
  const auto inserts = [&states](const std::vector<effects::InsertSpec>& chain) {
    for (const auto& insert : chain) {
      if (insert.type == "native" && insert.plugin_state && !insert.plugin_state->empty()) {
        states.insert_or_assign(insert.id, *insert.plugin_state);
      }
    }
  };
  for (const auto& lane : spec.lanes) {
    inserts(lane.inserts);
    const auto* native = lane.instrument ? std::get_if<project::InstrumentSpec::Native>(&lane.instrument->kind) : nullptr;
    if (native && native->plugin_state && !native->plugin_state->empty()) {
      states.insert_or_assign("instrument:" + lane.id, *native->plugin_state);
    }
  }
  for (const auto& bus : spec.buses) inserts(bus.inserts);
  inserts(spec.master_inserts);
  return states;
}

}  // namespace

void Shared::rebuild_project() {
  rebuild_requested.store(true);
  // A loop that runs may have taken the request already.
  if (!rebuild_requested.load()) return;
  if (rebuilding.exchange(true)) return;
  while (true) {
    rebuild_requested.store(false);
    // A build that throws loses its player, never the loop: later requests still build.
    try {
      build_once();
    } catch (const std::exception& error) {
      harmalux::log::failure("server", "the project did not build: {}", error.what());
    } catch (...) {
      harmalux::log::failure("server", "the project did not build");
    }
    rebuilding.store(false);
    if (!rebuild_requested.load()) return;
    if (rebuilding.exchange(true)) return;
  }
}

void Shared::build_once() {
  std::optional<project::ProjectSpec> copy;
  std::uint64_t generation = 0;
  std::uint64_t shape = 0;
  {
    // The copy, its shape and its generation go together: a clear cannot fall between them.
    const std::scoped_lock lock(project.mutex);
    if (!project.value) return;
    copy = project.value;
    shape = stored_shape.load();
    generation = project_generation.fetch_add(1) + 1;
  }
  const auto source = sound->get();
  project::Routing lanes;
  {
    const std::scoped_lock lock(routing.mutex);
    lanes = routing.value;
  }
  auto player = std::make_unique<project::ProjectPlayer>(build_player(*copy, *media, source.font, source.sample_rate, lanes));
  player->build_id = generation;
  const std::uint64_t missing = player->missing;
  PluginControls controls;
  for (auto& [key, control] : player->plugin_controls()) controls.insert_or_assign(key, std::move(control));
  std::map<std::string, std::string> states = plugin_states_of(*copy);

  // The generation check, the push and the swap of the plugin controls happen under `updates`,
  // which "clearProject" also takes to raise the generation: a cleared project never comes back.
  // The controls change only with a player that reached the ring; a full ring keeps the player and
  // tries again until it has room, a newer request takes over, or the project is cleared.
  while (true) {
    bool pushed = false;
    {
      const std::scoped_lock lock(updates.mutex);
      if (project_generation.load() != generation) break;
      project::ProjectUpdate update{project::ProjectUpdate::Player{std::move(player)}};
      if (!updates.value.push(update)) {
        player = std::move(std::get<project::ProjectUpdate::Player>(update.kind).player);
      } else {
        const std::scoped_lock controls_lock(plugin_controls.mutex);
        plugin_controls.value.swap(controls);
        // The new plugins hold the states the build gave them, and no other.
        const std::scoped_lock states_lock(plugin_states.mutex);
        plugin_states.value.swap(states);
        missing_clips.store(missing);
        player_shape.store(shape);
        installed_build.store(generation);
        pushed = true;
      }
    }
    if (pushed) {
      bump_revision();
      break;
    }
    if (rebuild_requested.load()) break;
    std::this_thread::sleep_for(rebuild_retry);
  }
  // A player that was not handed over, and the controls replaced, are freed here, off every lock.
}

}  // namespace native_engine::state
