/*
 * Builds the instruments of a bank from records read out of it. Each instrument takes its own
 * zones, and each region made from a global and a local zone is layered on the defaults and given
 * a copy of its sample's header values. A bad reference stops the parse through fail, so no partly
 * built list is returned. The address methods combine those copies with the region's offsets on
 * each call.
 */
#include "engine/synth/timbrel/instrument.h"

#include <fmt/format.h>

#include "engine/synth/timbrel/generator_type.h"

namespace timbrel {

namespace gt = generator_type;

namespace {

RegionGenerators instrument_defaults() {
  RegionGenerators g;
  g.values[gt::initial_filter_fc] = 13500;
  // About a millisecond in time cents (2 to the power -10 s), so a stage left unset passes almost
  // at once.
  for (int n : {gt::delay_mod_lfo, gt::delay_vib_lfo, gt::delay_mod_env, gt::attack_mod_env,
                gt::hold_mod_env, gt::decay_mod_env, gt::release_mod_env, gt::delay_vol_env,
                gt::attack_vol_env, gt::hold_vol_env, gt::decay_vol_env, gt::release_vol_env})
    g.values[n] = -12000;
  // Low byte 0 and high byte 127: a range left unset takes in all keys or velocities.
  g.values[gt::key_range] = 0x7F00;
  g.values[gt::vel_range] = 0x7F00;
  // -1 lies outside 0..127 and so marks a key, velocity or root key that was not set.
  g.values[gt::keynum] = -1;
  g.values[gt::velocity] = -1;
  g.values[gt::scale_tuning] = 100;
  g.values[gt::overriding_root_key] = -1;
  return g;
}

// Unsigned arithmetic makes an overflow wrap, where a signed one would be undefined, and negative
// offsets still subtract. Base 100000, fine -10 and coarse 1 give 132758.
std::int32_t address(std::int32_t base, std::int16_t fine, std::int16_t coarse) {
  auto sum = static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(fine) +
             static_cast<std::uint32_t>(coarse) * 32768u;
  return static_cast<std::int32_t>(sum);
}

}  // namespace

// A record is a 20-byte name and a 16-bit zone index, 22 bytes in all. The closing record stays in
// the list.
std::vector<InstrumentInfo> InstrumentInfo::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  std::vector<InstrumentInfo> list(record_count(reader, size, 22, "the instrument list is invalid"));
  for (auto& info : list) {
    info.name = reader.read_fixed_length_string(20);
    info.zone_start_index = reader.read_u16();
  }
  set_zone_end_indexes(list);
  return list;
}

InstrumentRegion InstrumentRegion::create(std::size_t instrument_id, const Zone& global,
                                          const Zone& local, std::span<const SampleHeader> samples) {
  InstrumentRegion region;
  // Assigns the generator part only, and must come before the zones are applied or it would erase
  // their values.
  static_cast<RegionGenerators&>(region) = instrument_defaults();
  region.apply(global);
  region.apply(local);
  // Checked on the final value, after both zones, and before it is used as an index.
  auto id = region.sample_id();
  if (id < 0 || static_cast<std::size_t>(id) >= samples.size())
    fail(fmt::format("the instrument with the ID '{}' contains an invalid sample ID '{}'", instrument_id, id));
  // The later list wins where two modulators are of the same kind: local over global over default.
  region.modulators = Modulator::merge(Modulator::merge(default_modulators(), global.modulators),
                                       local.modulators);
  const auto& sample = samples[static_cast<std::size_t>(id)];
  region.sample_start = sample.start;
  region.sample_end = sample.end;
  region.sample_start_loop = sample.start_loop;
  region.sample_end_loop = sample.end_loop;
  region.sample_sample_rate = sample.sample_rate;
  region.sample_original_pitch = sample.original_pitch;
  region.sample_pitch_correction = sample.pitch_correction;
  return region;
}

std::int32_t InstrumentRegion::start() const {
  return address(sample_start, values[gt::start_addrs_offset], values[gt::start_addrs_coarse_offset]);
}
std::int32_t InstrumentRegion::end() const {
  return address(sample_end, values[gt::end_addrs_offset], values[gt::end_addrs_coarse_offset]);
}
std::int32_t InstrumentRegion::start_loop() const {
  return address(sample_start_loop, values[gt::startloop_addrs_offset],
                 values[gt::startloop_addrs_coarse_offset]);
}
std::int32_t InstrumentRegion::end_loop() const {
  return address(sample_end_loop, values[gt::endloop_addrs_offset],
                 values[gt::endloop_addrs_coarse_offset]);
}

std::vector<Instrument> Instrument::create(std::span<const InstrumentInfo> infos,
                                           std::span<const Zone> zones,
                                           std::span<const SampleHeader> samples) {
  // The last record only closes the list, so one alone means no instruments. The check also keeps
  // the size minus one below from wrapping on an empty list.
  if (infos.size() < 2) fail("no valid instrument was found");
  std::vector<Instrument> instruments(infos.size() - 1);
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const auto& info = infos[i];
    instruments[i].name = info.name;
    auto own = own_zones(zones, info, "instrument", i);
    for_each_region(own, gt::sample_id, [&](const Zone& global, const Zone& local) {
      instruments[i].regions.push_back(InstrumentRegion::create(i, global, local, samples));
    });
  }
  return instruments;
}

}  // namespace timbrel
