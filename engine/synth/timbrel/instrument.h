/*
 * Holds what a bank's instruments become after parsing. An info record says where an instrument's
 * zones lie; each instrument owns its regions, and a region carries generator values, modulators
 * and sample data of its own, so reading it needs neither the zones nor the sample headers.
 */
#pragma once
// Instruments and their regions, built once while a bank is parsed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/synth/timbrel/sample_header.h"
#include "engine/synth/timbrel/zone.h"

namespace timbrel {

struct InstrumentInfo {
  std::string name;
  // Filled from an unsigned 16-bit number; the wider type keeps indexes above 32767 positive.
  std::int32_t zone_start_index = 0;
  std::int32_t zone_end_index = 0;

  static std::vector<InstrumentInfo> read_from_chunk(BinaryReader& reader, std::uint32_t size);
};

struct InstrumentRegion : RegionGenerators {
  std::vector<Modulator> modulators;
  std::int32_t sample_start = 0;
  std::int32_t sample_end = 0;
  std::int32_t sample_start_loop = 0;
  std::int32_t sample_end_loop = 0;
  std::int32_t sample_sample_rate = 0;
  std::int32_t sample_original_pitch = 0;
  std::int32_t sample_pitch_correction = 0;

  static InstrumentRegion create(std::size_t instrument_id, const Zone& global, const Zone& local,
                                 std::span<const SampleHeader> samples);

  // 53 is generator_type::sample_id; create has checked the value against the sample list.
  int sample_id() const { return values[53]; }
  // Sample addresses with the region's offsets, in wrapping 32-bit arithmetic.
  std::int32_t start() const;
  std::int32_t end() const;
  std::int32_t start_loop() const;
  std::int32_t end_loop() const;
};

struct Instrument {
  std::string name;
  std::vector<InstrumentRegion> regions;

  static std::vector<Instrument> create(std::span<const InstrumentInfo> infos,
                                        std::span<const Zone> zones,
                                        std::span<const SampleHeader> samples);
};

}  // namespace timbrel
