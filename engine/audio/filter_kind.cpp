/*
 * Turns a band's text name into its filter kind by a linear search of a fixed table, answering
 * none when the search runs out.
 */
#include "engine/audio/filter_kind.h"

#include <array>
#include <utility>

namespace native_engine::dsp {

std::optional<FilterKind> parse_filter_kind(std::string_view name) {
  // The pairing decides the result, not the order, so a new kind needs its own entry here.
  static constexpr std::array<std::pair<std::string_view, FilterKind>, 8> names{{
      {"lowpass", FilterKind::Lowpass},
      {"highpass", FilterKind::Highpass},
      {"bandpass", FilterKind::Bandpass},
      {"lowshelf", FilterKind::Lowshelf},
      {"highshelf", FilterKind::Highshelf},
      {"peaking", FilterKind::Peaking},
      {"notch", FilterKind::Notch},
      {"allpass", FilterKind::Allpass},
  }};
  for (const auto& [text, kind] : names) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

}  // namespace native_engine::dsp
