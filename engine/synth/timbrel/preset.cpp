/*
 * Reads the preset records of a bank and builds presets from them. Each record names the first of
 * its zones, and the end indexes are filled in once the whole list is read. Building then turns
 * each pair of global and local zones that for_each_region hands over into a region tied to one
 * instrument, so the instruments must exist before the presets.
 */
#include "engine/synth/timbrel/preset.h"

#include <fmt/format.h>

#include "engine/synth/timbrel/generator_type.h"

namespace timbrel {

std::vector<PresetInfo> PresetInfo::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  // A record takes 38 bytes: a 20-byte name, three 16-bit fields and three 32-bit ones. The
  // closing record stays in this list, and create leaves it out.
  std::vector<PresetInfo> list(record_count(reader, size, 38, "the preset list is invalid"));
  for (auto& info : list) {
    info.name = reader.read_fixed_length_string(20);
    info.patch_number = reader.read_u16();
    info.bank_number = reader.read_u16();
    info.zone_start_index = reader.read_u16();
    info.library = reader.read_i32();
    info.genre = reader.read_i32();
    info.morphology = reader.read_i32();
  }
  set_zone_end_indexes(list);
  return list;
}

std::vector<Preset> Preset::create(std::span<const PresetInfo> infos, std::span<const Zone> zones,
                                   std::span<const Instrument> instruments) {
  // The last record only closes the list, so one real preset needs two records.
  if (infos.size() < 2) fail("no valid preset was found");
  std::vector<Preset> presets(infos.size() - 1);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto& info = infos[i];
    auto& preset = presets[i];
    preset.name = info.name;
    preset.patch_number = info.patch_number;
    preset.bank_number = info.bank_number;
    preset.library = info.library;
    preset.genre = info.genre;
    preset.morphology = info.morphology;
    auto own = own_zones(zones, info, "preset", i);
    for_each_region(own, generator_type::instrument, [&](const Zone& global, const Zone& local) {
      PresetRegion region;
      // Both ranges start out full: low byte 0, high byte 127.
      region.values[generator_type::key_range] = 0x7F00;
      region.values[generator_type::vel_range] = 0x7F00;
      // The local zone goes second, so its values land on top of the global ones.
      region.apply(global);
      region.apply(local);
      auto id = region.instrument_index();
      if (id < 0 || static_cast<std::size_t>(id) >= instruments.size())
        fail(fmt::format("the preset with the ID '{}' contains an invalid instrument ID '{}'", i, id));
      region.modulators = Modulator::merge(global.modulators, local.modulators);
      preset.regions.push_back(std::move(region));
    });
  }
  return presets;
}

}  // namespace timbrel
