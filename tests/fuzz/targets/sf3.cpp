// Converts any bytes as an SF3 bank; what converts must read as a SoundFont. Any crash, leak or
// undefined behaviour is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/sf/sf3.h"
#include "engine/synth/timbrel/soundfont.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto converted = native_engine::sf3::convert_or_none(std::span<const std::uint8_t>(data, size));
  if (converted && *converted && !timbrel::SoundFont::create(**converted)) std::abort();
  return 0;
}
