#pragma once
// Clip-edit ranges: inserts of type "fadeIn", "fadeOut", "silence" or "gainDip" are gain envelopes
// over project time, applied after a strip's inserts; they never become inserts.

#include <optional>
#include <string_view>

#include "engine/effects/insert_spec.h"

namespace native_engine::effects {

struct GainRange {
  enum class Kind { FadeIn, FadeOut, Silence, GainDip };

  Kind kind = Kind::FadeIn;
  float gain = 1;  // linear; GainDip only
  double start = 0;  // seconds of project time
  double end = 0;    // always greater than start

  static bool is_range(std::string_view type);
  // None for a disabled spec, a type that is no range, or start >= end.
  static std::optional<GainRange> from_spec(const InsertSpec& spec);

  // The envelope at project time t: 1 outside [start, end]. Real-time safe.
  float factor(double t) const;

  bool operator==(const GainRange&) const = default;
};

}  // namespace native_engine::effects
