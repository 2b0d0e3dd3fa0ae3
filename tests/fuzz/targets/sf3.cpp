// Converts any bytes as an SF3 bank, then reads what converts as a SoundFont. A malformed bank may
// convert and then be refused by the reader (the installer reports that refusal); any crash, leak
// or undefined behaviour is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sf/sf3.h"
#include "engine/synth/timbrel/soundfont.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto converted = native_engine::sf3::convert_or_none(std::span<const std::uint8_t>(data, size));
  if (converted && *converted) (void)timbrel::SoundFont::create(**converted);
  return 0;
}
