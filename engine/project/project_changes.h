#pragma once
// Whether a new project differs from the stored one only in some lanes' notes, so that the playing
// player can take the new notes in place instead of being rebuilt.

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/project/project_spec.h"

namespace native_engine::project {

// The lanes whose notes changed, ascending (empty when nothing changed), or none when anything but
// notes differs.
std::optional<std::vector<std::size_t>> notes_only_changes(const ProjectSpec& old_spec, const ProjectSpec& new_spec);

}  // namespace native_engine::project
