// Feeds arbitrary bytes to the SoundFont reader and the SF3 converter; any crash, leak or
// undefined behaviour is a failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sf/sf3.h"
#include "engine/synth/timbrel/soundfont.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto bank = timbrel::SoundFont::create(bytes);
  if (bank) {
    // Touch what a synthesizer reads, so a region pointing outside its bank shows up.
    for (const auto& instrument : bank->instruments())
      for (const auto& region : instrument.regions) {
        auto wave = bank->wave_data();
        volatile auto first = wave[static_cast<std::size_t>(region.start())];
        volatile auto last = wave[static_cast<std::size_t>(region.end())];
        (void)first;
        (void)last;
      }
  }
  auto converted = native_engine::sf3::convert_or_none(bytes);
  if (converted && converted->has_value()) (void)timbrel::SoundFont::create(**converted);
  return 0;
}
