#pragma once
// A page's binary message: a SoundFont to install or a clip to decode into the media library.
// Runs on the blocking pool; every outcome reaches the pages through "hello" (and, for a clip that
// does not decode, standard error).

#include <cstdint>
#include <vector>

#include "engine/server/server.h"

namespace native_engine::server {

// A SoundFont over `soundfont_bytes` is refused before it is read: its state in "hello" becomes
// failed with "The SoundFont is too large: at most {} MiB".
void receive_file(state::Shared& shared, std::vector<std::uint8_t> message, const SoundFontUpload& soundfont,
                  std::size_t soundfont_bytes);

}  // namespace native_engine::server
