// Decodes any bytes as an uploaded clip. The first byte picks the file name the page gives (its
// extension is the probe's hint); the rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/media/audio_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 8> NAMES = {"clip.wav", "clip.mp3", "clip.m4a", "clip.ogg",
                                                            "clip.flac", "clip.aac", "clip", "clip.mp4"};
  if (size == 0) return 0;
  const auto clip = native_engine::media::decode(std::vector<std::uint8_t>(data + 1, data + size),
                                                 NAMES[data[0] % NAMES.size()]);
  if (!clip && clip.error().empty()) std::abort();
  return 0;
}
