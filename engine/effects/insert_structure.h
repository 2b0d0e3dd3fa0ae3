#pragma once
// Whether a changed insert can be retuned in place or needs the player rebuilt.

#include "engine/effects/insert_spec.h"

namespace native_engine::effects {

bool insert_structure_matches(const InsertSpec& old_spec, const InsertSpec& new_spec);

}  // namespace native_engine::effects
