#pragma once
// The fixed-size equaliser bands a running insert holds.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "engine/dsp/filter_kind.h"
#include "engine/effects/insert_spec.h"

namespace native_engine::effects {

inline constexpr std::size_t MAX_EQ_BANDS = 8;

struct EqBand {
  float frequency = 0;  // Hz
  float gain = 0;       // dB
  float q = 0;
  std::optional<dsp::FilterKind> kind;  // none: the name did not parse and the band does nothing
  bool enabled = false;

  bool operator==(const EqBand&) const = default;
};

struct EqBands {
  std::array<EqBand, MAX_EQ_BANDS> bands{};
  std::size_t count = 0;

  bool operator==(const EqBands&) const = default;
};

// The first eight bands; later ones are dropped.
EqBands eq_bands(std::span<const EqBandSpec> specs);

}  // namespace native_engine::effects
