#pragma once
// A parsed SoundFont 2 bank: immutable once built and shared read-only by every synthesizer.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/synth/timbrel/error.h"
#include "engine/synth/timbrel/instrument.h"
#include "engine/synth/timbrel/preset.h"
#include "engine/synth/timbrel/sample_header.h"
#include "engine/synth/timbrel/soundfont_info.h"

namespace timbrel {

class SoundFont {
 public:
  // Parses a whole bank held in memory; any structural fault refuses it.
  static std::expected<SoundFont, SoundFontError> create(std::span<const std::uint8_t> bytes);

  const SoundFontInfo& info() const { return info_; }
  int bits_per_sample() const { return 16; }
  std::span<const std::int16_t> wave_data() const { return wave_data_; }
  std::span<const SampleHeader> sample_headers() const { return sample_headers_; }
  std::span<const Preset> presets() const { return presets_; }
  std::span<const Instrument> instruments() const { return instruments_; }

 private:
  SoundFont() = default;
  void parse(std::span<const std::uint8_t> bytes);
  // Fails unless every instrument region addresses samples that exist.
  void sanity_check() const;

  SoundFontInfo info_;
  std::vector<std::int16_t> wave_data_;
  std::vector<SampleHeader> sample_headers_;
  std::vector<Preset> presets_;
  std::vector<Instrument> instruments_;
};

}  // namespace timbrel
