#pragma once
// Stand-in for installing an uploaded SoundFont until SoundFont installation is linked here: the
// upload is refused with a failed state that every page sees, and the project is rebuilt as after
// any install. Replace with the installer's upload.

#include <cstdint>
#include <vector>

#include "engine/state/shared.h"

namespace native_engine::server {

inline void pending_soundfont_upload(state::Shared& shared, std::vector<std::uint8_t>) {
  shared.set_sound_font({protocol::SoundFontInfo::Loading{}});
  shared.set_sound_font({protocol::SoundFontInfo::Failed{"The SoundFont does not load: installing SoundFonts is not part of this engine yet"}});
  shared.rebuild_project();
}

}  // namespace native_engine::server
