#pragma once
// A page's binary message: a SoundFont to install or a clip to decode into the media library.
// Runs on the blocking pool; every outcome reaches the pages through "hello" (and, for a clip that
// does not decode, standard error).

#include <cstdint>
#include <vector>

#include "engine/server/server.h"

namespace native_engine::server {

void receive_file(state::Shared& shared, std::vector<std::uint8_t> message, const SoundFontUpload& soundfont);

}  // namespace native_engine::server
