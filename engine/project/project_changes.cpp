/*
 * Compares two projects lane by lane, by index, and collects the lanes whose notes differ. Any
 * other difference ends the comparison with none, so a lane that was added, moved or renamed rules
 * out an update in place.
 */
#include "engine/project/project_changes.h"

#include <tuple>

namespace native_engine::project {
namespace {

// Floats compare numerically (0 equals -0), lists in order.
auto all_but_notes(const LaneSpec& lane) {
  // A tuple of references: nothing is copied, but the lane must outlive it.
  return std::tie(lane.id, lane.gain, lane.pan, lane.mute, lane.solo, lane.clips, lane.instrument, lane.inserts,
                  lane.sends, lane.automation);
}

}  // namespace

std::optional<std::vector<std::size_t>> notes_only_changes(const ProjectSpec& old_spec, const ProjectSpec& new_spec) {
  if (old_spec.lanes.size() != new_spec.lanes.size() || old_spec.buses != new_spec.buses ||
      old_spec.master_inserts != new_spec.master_inserts) {
    return std::nullopt;
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < old_spec.lanes.size(); ++i) {
    const LaneSpec& before = old_spec.lanes[i];
    const LaneSpec& after = new_spec.lanes[i];
    if (all_but_notes(before) != all_but_notes(after)) return std::nullopt;
    if (before.notes != after.notes) changed.push_back(i);
  }
  return changed;
}

}  // namespace native_engine::project
