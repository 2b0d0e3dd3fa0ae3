/*
 * Finds a preset's table position by scanning names in order; an unknown name gives nullopt.
 */
#include "engine/synth/presets.h"

namespace native_engine::synth::presets {

std::optional<std::size_t> preset_index(std::string_view name) {
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    if (TABLE[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace native_engine::synth::presets
