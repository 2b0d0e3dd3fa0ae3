/*
 * Looks a band's type name up in a table fixed at compile time, comparing it with the entries in
 * turn and returning an empty optional when none is equal.
 */
#include "engine/dsp/filter_kind.h"

#include <array>
#include <utility>

namespace native_engine::dsp {

std::optional<FilterKind> FilterKind::parse(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Value>, 8> NAMES = {{
      {"lowpass", Lowpass},
      {"highpass", Highpass},
      {"bandpass", Bandpass},
      {"lowshelf", Lowshelf},
      {"highshelf", Highshelf},
      {"peaking", Peaking},
      {"notch", Notch},
      {"allpass", Allpass},
  }};
  for (const auto& [text, value] : NAMES) {
    if (text == name) return FilterKind(value);
  }
  return std::nullopt;
}

}  // namespace native_engine::dsp
