#pragma once
// Zones: one bag record with its generators and modulators.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/synth/timbrel/generator.h"
#include "engine/synth/timbrel/modulator.h"

namespace timbrel {

// One bag record, with the counts derived from the next record.
struct ZoneInfo {
  std::int32_t generator_index = 0;
  std::int32_t modulator_index = 0;
  std::int32_t generator_count = 0;
  std::int32_t modulator_count = 0;

  static std::vector<ZoneInfo> read_from_chunk(BinaryReader& reader, std::uint32_t size);
};

struct Zone {
  std::vector<Generator> generators;
  std::vector<Modulator> modulators;

  // One zone per bag record but the last.
  static std::vector<Zone> create(std::span<const ZoneInfo> infos,
                                  std::span<const Generator> generators,
                                  std::span<const Modulator> modulators);
};

// The zones of a preset or instrument record, from its first to its last zone index. A span that
// reaches past the zone list refuses the bank instead of reading beyond it.
std::span<const Zone> zone_span(std::span<const Zone> zones, std::int32_t first, std::int32_t last,
                                const char* kind, std::size_t id);

template <typename Info>
std::span<const Zone> own_zones(std::span<const Zone> zones, const Info& info, const char* kind,
                                std::size_t id) {
  return zone_span(zones, info.zone_start_index, info.zone_end_index, kind, id);
}

// Each record's last zone is the one before the next record's first; the closing record's stays 0.
template <typename Info>
void set_zone_end_indexes(std::vector<Info>& list) {
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    list[i].zone_end_index = list[i + 1].zone_start_index - 1;
}

}  // namespace timbrel

namespace timbrel {

// The 61 generator values of a region, with the readings both kinds of region share.
struct RegionGenerators {
  std::array<std::int16_t, 61> values{};

  // Stores each generator of the zone with a known type; a later one of the same type wins.
  void apply(const Zone& zone);
  int key_range_start() const { return values[43] & 0xFF; }
  int key_range_end() const { return (values[43] >> 8) & 0xFF; }
  int velocity_range_start() const { return values[44] & 0xFF; }
  int velocity_range_end() const { return (values[44] >> 8) & 0xFF; }
  bool contains(int key, int velocity) const {
    return key_range_start() <= key && key <= key_range_end() && velocity_range_start() <= velocity &&
           velocity <= velocity_range_end();
  }
};

// Builds the regions of one preset or instrument from its zones. The first zone is global
// unless its last generator is the one that links the region (instrument or sample ID).
template <typename Build>
void for_each_region(std::span<const Zone> zones, int link_generator, Build build) {
  const Zone empty;
  const auto& first = zones.front();
  bool global = first.generators.empty() || first.generators.back().type != link_generator;
  if (!global) {
    for (const auto& zone : zones) build(empty, zone);
    return;
  }
  for (const auto& zone : zones.subspan(1)) build(first, zone);
}

}  // namespace timbrel
