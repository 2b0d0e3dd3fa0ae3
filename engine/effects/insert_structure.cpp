#include "engine/effects/insert_structure.h"

#include "engine/effects/gain_range.h"
#include "engine/effects/insert_catalog.h"

namespace native_engine::effects {

bool insert_structure_matches(const InsertSpec& old_spec, const InsertSpec& new_spec) {
  if (old_spec.id != new_spec.id || old_spec.type != new_spec.type || old_spec.plugin_id != new_spec.plugin_id) {
    return false;
  }
  if (GainRange::is_range(new_spec.type)) {
    // Any change to a time range rebuilds.
    return old_spec.enabled == new_spec.enabled && old_spec.params == new_spec.params &&
           old_spec.eq_bands == new_spec.eq_bands && old_spec.plugin_state == new_spec.plugin_state;
  }
  if (new_spec.type != "reverb") return true;
  // The reverb's impulse depends on decay, pre-delay and damping; only its mix retunes.
  const auto old_params = normalise(old_spec.type, old_spec.params);
  const auto new_params = normalise(new_spec.type, new_spec.params);
  return old_params[0] == new_params[0] && old_params[1] == new_params[1] && old_params[2] == new_params[2];
}

}  // namespace native_engine::effects
