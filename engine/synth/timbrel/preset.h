/*
 * Holds preset data in two stages: PresetInfo mirrors a record of the bank, and Preset is the
 * finished form with its regions. A region carries generator values and merged modulators, and
 * refers to its instrument by index, not by pointer.
 */
#pragma once
// Presets and their regions, built once while a bank is parsed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/synth/timbrel/instrument.h"
#include "engine/synth/timbrel/zone.h"

namespace timbrel {

struct PresetInfo {
  std::string name;
  std::int32_t patch_number = 0;
  std::int32_t bank_number = 0;
  std::int32_t zone_start_index = 0;
  // Not part of the record; set after the whole list has been read.
  std::int32_t zone_end_index = 0;
  std::int32_t library = 0;
  std::int32_t genre = 0;
  std::int32_t morphology = 0;

  static std::vector<PresetInfo> read_from_chunk(BinaryReader& reader, std::uint32_t size);
};

struct PresetRegion : RegionGenerators {
  std::vector<Modulator> modulators;

  // Generator 41 is the instrument link. Preset::create refuses a region whose index is outside
  // the instruments.
  int instrument_index() const { return values[41]; }
};

struct Preset {
  std::string name;
  std::int32_t patch_number = 0;
  std::int32_t bank_number = 0;
  std::int32_t library = 0;
  std::int32_t genre = 0;
  std::int32_t morphology = 0;
  std::vector<PresetRegion> regions;

  static std::vector<Preset> create(std::span<const PresetInfo> infos, std::span<const Zone> zones,
                                    std::span<const Instrument> instruments);
};

}  // namespace timbrel
