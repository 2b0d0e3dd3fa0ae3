/*
 * Sums the modulators of both regions into one offset per generator when the pair is made, using
 * the note's key and velocity. value() later adds that offset to the two stored values, so reading
 * a generator runs no modulator again.
 */
#include "engine/synth/timbrel/region_pair.h"

#include <cmath>

#include "base/numeric.h"

namespace timbrel {

RegionPair::RegionPair(const PresetRegion& preset, const InstrumentRegion& instrument, int key, int velocity)
    : preset_(&preset), instrument_(&instrument) {
  auto add = [&](const std::vector<Modulator>& modulators) {
    for (const auto& m : modulators) {
      // offsets_ has 61 slots, so 60 is the last usable destination.
      if (m.destination > 60) continue;
      auto s = source_value(m.source, key, velocity);
      if (!s) continue;
      auto a = source_value(m.amount_source, key, velocity);
      if (!a) continue;
      float v = *s * (*a * static_cast<float>(m.amount));
      // Transform 2 takes the absolute value of the finished product.
      if (m.transform == 2) v = std::fabs(v);
      offsets_[m.destination] += v;
    }
  };
  add(instrument.modulators);
  add(preset.modulators);
}

std::int32_t RegionPair::value(int generator) const {
  auto g = static_cast<std::size_t>(generator);
  // Rounded half away from zero; saturating_cast maps NaN to 0.
  auto offset = harmalux::saturating_cast<std::int32_t>(std::round(offsets_[g]));
  // Added in 64 bits, then cut to the low 32, so an oversized sum wraps instead of overflowing a
  // signed type.
  auto sum = static_cast<std::int64_t>(preset_->values[g]) + instrument_->values[g] + offset;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
}

}  // namespace timbrel
