#pragma once
// A preset region and an instrument region combined for one note, with their modulators summed.

#include <array>
#include <cstdint>

#include "engine/synth/timbrel/instrument.h"
#include "engine/synth/timbrel/preset.h"

namespace timbrel {

class RegionPair {
 public:
  RegionPair(const PresetRegion& preset, const InstrumentRegion& instrument, int key, int velocity);

  const PresetRegion& preset() const { return *preset_; }
  const InstrumentRegion& instrument() const { return *instrument_; }
  // Preset value + instrument value + the rounded modulator offset.
  std::int32_t value(int generator) const;
  float offset(int generator) const { return offsets_[static_cast<std::size_t>(generator)]; }
  // Read from the instrument region alone (exclusive class, sample modes, root key, addresses).
  std::int32_t instrument_value(int generator) const {
    return instrument_->values[static_cast<std::size_t>(generator)];
  }

 private:
  const PresetRegion* preset_;
  const InstrumentRegion* instrument_;
  std::array<float, 61> offsets_{};
};

}  // namespace timbrel
