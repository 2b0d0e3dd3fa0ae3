#pragma once
// A parsed SoundFont 2 bank: immutable once built and shared read-only by every synthesizer.

#include <cstdint>
#include <expected>
#include <memory>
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
  // Parses a bank and keeps the given bytes as its sample data instead of copying the samples out,
  // so that a large bank is held in memory once.
  static std::expected<SoundFont, SoundFontError> create(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  const SoundFontInfo& info() const { return info_; }
  int bits_per_sample() const { return 16; }
  std::span<const std::int16_t> wave_data() const { return wave_data_; }
  std::span<const SampleHeader> sample_headers() const { return sample_headers_; }
  std::span<const Preset> presets() const { return presets_; }
  std::span<const Instrument> instruments() const { return instruments_; }

 private:
  SoundFont() = default;
  static std::expected<SoundFont, SoundFontError> build(std::span<const std::uint8_t> bytes,
                                                        std::shared_ptr<const std::vector<std::uint8_t>> owner);
  void parse(std::span<const std::uint8_t> bytes, std::shared_ptr<const std::vector<std::uint8_t>> owner);
  // Fails unless every instrument region addresses samples that exist.
  void sanity_check() const;

  SoundFontInfo info_;
  // The samples live in a copy of their own, or in the adopted bytes of the file; either owner is
  // shared, so copies of the bank stay valid.
  std::shared_ptr<const void> wave_owner_;
  std::span<const std::int16_t> wave_data_;
  std::vector<SampleHeader> sample_headers_;
  std::vector<Preset> presets_;
  std::vector<Instrument> instruments_;
};

}  // namespace timbrel
