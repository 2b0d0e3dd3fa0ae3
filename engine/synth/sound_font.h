#pragma once
// Stand-in for the parsed SoundFont until the SoundFont library joins the engine; then this header
// names that library's type instead. Shared read-only by reference count.

#include <memory>
#include <string>

namespace native_engine::synth {

struct SoundFont {
  std::string name;
  // Whether a General MIDI player can be built over it.
  bool playable = true;
};

using SharedSoundFont = std::shared_ptr<const SoundFont>;

}  // namespace native_engine::synth
