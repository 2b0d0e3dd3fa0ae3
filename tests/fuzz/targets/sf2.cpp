// Reads any bytes as a SoundFont; any crash, leak or undefined behaviour is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/synth/timbrel/soundfont.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bank = timbrel::SoundFont::create(std::span<const std::uint8_t>(data, size));
  if (!bank) return 0;
  // Touch what a synthesizer reads, so a region pointing outside its bank shows up.
  const auto wave = bank->wave_data();
  for (const auto& instrument : bank->instruments())
    for (const auto& region : instrument.regions) {
      volatile auto first = wave[static_cast<std::size_t>(region.start())];
      volatile auto last = wave[static_cast<std::size_t>(region.end())];
      (void)first;
      (void)last;
    }
  return 0;
}
