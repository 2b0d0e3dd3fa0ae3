// "setMix": only what changed reaches the playing project, as commands and in-place insert
// retunes; the stored project takes every value so that the next rebuild plays the same mix.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "engine/effects/eq_band.h"
#include "engine/effects/gain_range.h"
#include "engine/effects/insert_catalog.h"
#include "engine/effects/insert_structure.h"
#include "engine/state/shared.h"

namespace native_engine::state {

namespace {

// Unordered: a NaN on either side counts as a change.
bool differs(float a, float b) { return !(a == b); }

// A missing send counts as 0, so a page that begins to list a bus at level 0 has changed nothing.
float level_in(const wire::NumberMap& sends, const std::string& bus) {
  const auto found = sends.find(bus);
  return found == sends.end() ? 0.0f : found->second;
}

// Lane, bus and insert positions travel as 16-bit numbers; one beyond that is never truncated.
std::optional<std::uint16_t> narrow(std::size_t index) {
  // 65535 still fits; 65536 gives nothing, and the caller asks for a rebuild instead.
  if (index > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(index);
}

// Gain ranges take no place in the player's chain, so they are not counted. With ranges at 0 and 2
// and effects at 1 and 3, the effect at 3 has chain position 1.
std::size_t chain_position(const std::vector<effects::InsertSpec>& inserts, std::size_t index) {
  return static_cast<std::size_t>(std::count_if(inserts.begin(), inserts.begin() + static_cast<std::ptrdiff_t>(index),
                                                [](const auto& insert) { return !effects::GainRange::is_range(insert.type); }));
}

}  // namespace

Answer Shared::set_mix(protocol::ClientMessage::SetMix mix) {
  // The master level belongs to no lane or player, so it is sent even without a project. If it
  // cannot be sent, nothing has been stored yet.
  if (auto sent = command({synth::Command::SetMasterLevel{mix.master}}); !sent) return std::unexpected(sent.error());
  // Filled while `project` is held and carried out after it is released.
  std::vector<Restore> restores;
  Answer result = false;
  {
    const std::scoped_lock lock(project.mutex);
    if (!project.value) return false;
    auto& stored = *project.value;
    // While a rebuild is running or waiting, or the player that plays was built from another lane
    // and bus order than the stored project's, these values would reach the wrong lanes, or a build
    // may have copied the project before them: write the values, send nothing indexed, and have a
    // rebuild follow.
    const bool pending = !player_matches_stored();
    // Goes out with each indexed command, to name the player that the indexes were taken for.
    const std::uint64_t player = installed_build.load();
    bool rebuild = pending;

    // A lambda, so that a failed command leaves only this part: the restores gathered up to then
    // are still applied before the error is returned.
    const auto apply = [&]() -> Answer {
      for (auto& entry : mix.lanes) {
        // Matched by id, because the page's order may differ from the stored one. An entry for an
        // unknown lane is skipped, and lanes that are not mentioned keep their mix.
        const auto lane_at = std::ranges::find(stored.lanes, entry.id, &project::LaneSpec::id);
        if (lane_at == stored.lanes.end()) continue;
        auto& lane = *lane_at;
        const auto index = narrow(static_cast<std::size_t>(lane_at - stored.lanes.begin()));
        // Values go straight to the player only when its indexes are known to fit and this one can
        // be sent. Otherwise they are just stored, and `rebuild` brings them in.
        const bool live = !pending && index.has_value();
        rebuild = rebuild || !index;
        // The four values share one command, so a change in one of them sends them all.
        if (differs(entry.gain, lane.gain) || differs(entry.pan, lane.pan) || entry.mute != lane.mute ||
            entry.solo != lane.solo) {
          lane.gain = entry.gain;
          lane.pan = entry.pan;
          lane.mute = entry.mute;
          lane.solo = entry.solo;
          if (live) {
            auto sent = command({synth::Command::SetLaneMix{*index, entry.gain, entry.pan, entry.mute, entry.solo, player}});
            if (!sent) return std::unexpected(sent.error());
          }
        }
        for (std::size_t bus = 0; bus < stored.buses.size(); ++bus) {
          const std::string& bus_id = stored.buses[bus].id;
          const float level = level_in(entry.sends, bus_id);
          // Goes through the project's buses rather than the page's map, so a send left out of the
          // map is turned down to 0 in the player. Unchanged levels cost no command.
          if (!differs(level_in(lane.sends, bus_id), level)) continue;
          const auto send = narrow(bus);
          rebuild = rebuild || !send;
          if (!live || !send) continue;
          auto sent = command({synth::Command::SetLaneSend{*index, *send, level, player}});
          if (!sent) return std::unexpected(sent.error());
        }
        // Replaced only after the loop, which compares with the old levels.
        lane.sends = std::move(entry.sends);
        // An empty target tells set_inserts to store the inserts without sending anything.
        const std::optional<synth::InsertTarget> target =
            live ? std::optional(synth::InsertTarget{synth::InsertTarget::Lane{*index}}) : std::nullopt;
        const Answer inserts = set_inserts(target, lane.inserts, std::move(entry.inserts), restores);
        if (!inserts) return inserts;
        rebuild = rebuild || *inserts;
      }
      for (auto& entry : mix.buses) {
        const auto bus_at = std::ranges::find(stored.buses, entry.id, &project::BusSpec::id);
        if (bus_at == stored.buses.end()) continue;
        auto& bus = *bus_at;
        const auto index = narrow(static_cast<std::size_t>(bus_at - stored.buses.begin()));
        const bool live = !pending && index.has_value();
        rebuild = rebuild || !index;
        // Buses follow the same pattern as lanes: stored when changed, sent only when live.
        if (differs(entry.return_level, bus.return_level)) {
          bus.return_level = entry.return_level;
          if (live) {
            auto sent = command({synth::Command::SetBusReturn{*index, entry.return_level, player}});
            if (!sent) return std::unexpected(sent.error());
          }
        }
        const std::optional<synth::InsertTarget> target =
            live ? std::optional(synth::InsertTarget{synth::InsertTarget::Bus{*index}}) : std::nullopt;
        const Answer inserts = set_inserts(target, bus.inserts, std::move(entry.inserts), restores);
        if (!inserts) return inserts;
        rebuild = rebuild || *inserts;
      }
      // The master chain has no index that could be out of date or too large, so only a pending
      // rebuild keeps it from being retuned in place.
      const std::optional<synth::InsertTarget> master =
          pending ? std::nullopt : std::optional(synth::InsertTarget{synth::InsertTarget::Master{}});
      const Answer inserts = set_inserts(master, stored.master_inserts, std::move(mix.master_inserts), restores);
      if (!inserts) return inserts;
      return rebuild || *inserts;
    };
    result = apply();
  }
  // Restores wait for the plugin (on the main thread): never while `project` is held.
  apply_restores(std::move(restores));
  return result;
}

// Takes over a chain of inserts and returns true when the player needs a rebuild to match it. If
// both chains have the same structure and there is a target, only the changed inserts are retuned
// and the player keeps running.
Answer Shared::set_inserts(const std::optional<synth::InsertTarget>& target, std::vector<effects::InsertSpec>& stored,
                           std::vector<effects::InsertSpec> incoming, std::vector<Restore>& restores) {
  const bool same_structure =
      stored.size() == incoming.size() &&
      std::ranges::equal(stored, incoming, [](const auto& a, const auto& b) { return effects::insert_structure_matches(a, b); });
  if (!same_structure) {
    const std::size_t shared_length = std::min(stored.size(), incoming.size());
    std::move(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(shared_length), stored.begin());
    return true;
  }
  // Collected before the move below, because the old values are gone after it.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!(stored[i] == incoming[i])) changed.push_back(i);
  }
  stored = std::move(incoming);
  // Nothing can be sent, so even an unchanged chain answers true; the values are stored for the
  // build to come.
  if (!target) return true;
  bool rebuild = false;
  for (const std::size_t i : changed) {
    const effects::InsertSpec& insert = stored[i];
    if (insert.type == "native" && insert.plugin_state && !insert.plugin_state->empty()) {
      // Only noted here, as `project` is held. The retune below is sent for this insert as well.
      if (auto restore = restore_of(insert)) restores.push_back(std::move(*restore));
    }
    // The player counts without gain ranges, so the index in the stored chain would hit the wrong
    // insert whenever a range stands before it.
    const auto position = narrow(chain_position(stored, i));
    if (!position) {
      // Only this insert is left to the rebuild; the other changed ones are still retuned at once.
      rebuild = true;
      continue;
    }
    synth::Command::RetuneInsert retune{*target, *position, effects::normalise(insert.type, insert.params)};
    const effects::EqBands bands = effects::eq_bands(insert.eq_bands);
    retune.bands = bands.bands;
    retune.band_count = static_cast<std::uint8_t>(bands.count);
    retune.enabled = insert.enabled;
    retune.player = installed_build.load();
    // A failure ends the loop with the whole new chain already stored.
    if (auto sent = command({retune}); !sent) return std::unexpected(sent.error());
  }
  return rebuild;
}

// Expects an insert with a plugin state, which set_inserts checks before the call. Gives nothing
// when there is nothing to restore or no way to do it.
std::optional<Shared::Restore> Shared::restore_of(const effects::InsertSpec& insert) {
  const std::string& text = *insert.plugin_state;
  {
    const std::scoped_lock lock(plugin_states.mutex);
    const auto known = plugin_states.value.find(insert.id);
    // The plugin already got or gave this very text, so a setMix that only moves another value of
    // the insert does not load its state again.
    if (known != plugin_states.value.end() && known->second == text) return std::nullopt;
  }
  auto control = plugin_control(insert.id);
  auto bytes = harmalux::base64::decode(text);
  // Without a control for the plugin, or with text that is not base64, the restore is dropped and
  // nothing is remembered for it.
  if (!control || !bytes) return std::nullopt;
  return Restore{insert.id, std::move(*control), std::move(*bytes), text};
}

void Shared::apply_restores(std::vector<Restore> restores) {
  for (auto& restore : restores) {
    // Called with no lock held, since the plugin may take its time. A failure is logged and the
    // remaining restores go on.
    if (auto restored = restore.control->set_state(restore.bytes); !restored) {
      harmalux::log::failure("plugins", "{}", restored.error());
    }
    // Locked anew for each restore and only after the plugin has answered, so the map stays free
    // for other requests in between.
    const std::scoped_lock lock(plugin_states.mutex);
    plugin_states.value[restore.key] = std::move(restore.text);
  }
}

}  // namespace native_engine::state
