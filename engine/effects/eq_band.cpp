#include "engine/effects/eq_band.h"

#include <algorithm>

#include "engine/dsp/finite_level.h"

namespace native_engine::effects {

EqBands eq_bands(std::span<const EqBandSpec> specs) {
  EqBands result;
  result.count = std::min(specs.size(), MAX_EQ_BANDS);
  for (std::size_t i = 0; i < result.count; ++i) {
    const auto& spec = specs[i];
    // A number beyond the float range reads as infinity; it would turn the filter into NaNs.
    result.bands[i] = {dsp::finite_or_zero(spec.frequency), dsp::finite_or_zero(spec.gain), dsp::finite_or_zero(spec.q),
                       dsp::FilterKind::parse(spec.type), spec.enabled};
  }
  return result;
}

}  // namespace native_engine::effects
