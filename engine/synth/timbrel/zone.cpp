/*
 * Reads generator and zone records from a bank and joins them into zones that own copies of their
 * generators and modulators. The zone records must be read as a whole list first, because a
 * record's counts come from its successor; Zone::create() then cuts the flat lists by those
 * counts. Later lookups take spans of the zones, and RegionGenerators overlays a zone's values on
 * an array indexed by type.
 */
#include "engine/synth/timbrel/zone.h"

#include <fmt/format.h>

#include <algorithm>

namespace timbrel {

std::vector<Generator> Generator::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  auto count = record_count(reader, size, 4, "the generator list is invalid");
  std::vector<Generator> list;
  list.reserve(count - 1);
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    Generator g;
    g.type = reader.read_u16();
    g.value = reader.read_i16();
    list.push_back(g);
  }
  // The last record only closes the list, so the loop stops before it and its 4 bytes are skipped.
  reader.discard_data(4);
  return list;
}

std::vector<ZoneInfo> ZoneInfo::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  std::vector<ZoneInfo> list(record_count(reader, size, 4, "the zone list is invalid"));
  for (auto& info : list) {
    info.generator_index = reader.read_u16();
    info.modulator_index = reader.read_u16();
  }
  // Generator indexes 0, 3 and 7 give counts 3 and 4; the closing record keeps 0.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    list[i].generator_count = list[i + 1].generator_index - list[i].generator_index;
    list[i].modulator_count = list[i + 1].modulator_index - list[i].modulator_index;
  }
  return list;
}

std::vector<Zone> Zone::create(std::span<const ZoneInfo> infos, std::span<const Generator> generators,
                               std::span<const Modulator> modulators) {
  if (infos.size() < 2) fail("no valid zone was found");
  std::vector<Zone> zones(infos.size() - 1);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto& info = infos[i];
    if (info.generator_count > 0) {
      // A generator span past the list would read beyond it: the bank is refused.
      auto first = static_cast<std::size_t>(info.generator_index);
      auto count = static_cast<std::size_t>(info.generator_count);
      // The first test keeps the unsigned subtraction in the second from wrapping.
      if (first > generators.size() || count > generators.size() - first)
        fail("the generator list is invalid");
      zones[i].generators.assign(generators.begin() + static_cast<std::ptrdiff_t>(first),
                                 generators.begin() + static_cast<std::ptrdiff_t>(first + count));
    }
    // Modulators are clipped rather than refused: with 10 in the list, index 8 and count 5 yield
    // just the last two.
    auto size = static_cast<std::int64_t>(modulators.size());
    auto start = std::clamp<std::int64_t>(info.modulator_index, 0, size);
    auto end = std::min<std::int64_t>(start + std::max(info.modulator_count, 0), size);
    zones[i].modulators.assign(modulators.begin() + start, modulators.begin() + end);
  }
  return zones;
}

std::span<const Zone> zone_span(std::span<const Zone> zones, std::int32_t first, std::int32_t last,
                                const char* kind, std::size_t id) {
  if (last < first) fail(fmt::format("the {} with the ID '{}' has no zone", kind, id));
  // last is at least first by now, so once first is not negative the cast of last is sound.
  if (first < 0 || static_cast<std::size_t>(last) >= zones.size()) fail("the zone list is invalid");
  return zones.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first) + 1);
}

}  // namespace timbrel

namespace timbrel {

void RegionGenerators::apply(const Zone& zone) {
  for (const auto& g : zone.generators)
    if (g.type < values.size()) values[g.type] = g.value;
}

}  // namespace timbrel
