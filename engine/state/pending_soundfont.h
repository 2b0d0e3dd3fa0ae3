#pragma once
// Stand-in for the loading of the cached SoundFont until SoundFont installation exists: nothing is
// loaded and the SoundFont stays missing. Replace with the installer's loader.

namespace native_engine::state {

class Shared;

inline void load_cached_soundfont(Shared&) {}

}  // namespace native_engine::state
