/*
 * Turns clip-edit specs into gain envelopes and evaluates them. from_spec() finds the kind by type
 * name, fills in missing bounds and refuses an empty or non-finite range, so that factor() can
 * divide by the length of a range made there.
 */
#include "engine/effects/gain_range.h"

#include <algorithm>
#include <cmath>

namespace native_engine::effects {
namespace {

constexpr double DIP_RAMP_SECONDS = 0.05;

std::optional<GainRange::Kind> kind_of(std::string_view type) {
  if (type == "fadeIn") return GainRange::Kind::FadeIn;
  if (type == "fadeOut") return GainRange::Kind::FadeOut;
  if (type == "silence") return GainRange::Kind::Silence;
  if (type == "gainDip") return GainRange::Kind::GainDip;
  return std::nullopt;
}

double default_end(GainRange::Kind kind) {
  switch (kind) {
    case GainRange::Kind::FadeIn:
    case GainRange::Kind::FadeOut: return 3;
    case GainRange::Kind::Silence: return 2;
    case GainRange::Kind::GainDip: return 4;
  }
  return 0;
}

std::optional<float> param(const InsertSpec& spec, const char* name) {
  const auto found = spec.params.find(name);
  if (found == spec.params.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Judges the type alone: a disabled fade counts here, although from_spec() gives none for it.
bool GainRange::is_range(std::string_view type) { return kind_of(type).has_value(); }

std::optional<GainRange> GainRange::from_spec(const InsertSpec& spec) {
  if (!spec.enabled) return std::nullopt;
  const auto kind = kind_of(spec.type);
  if (!kind) return std::nullopt;
  const double start = param(spec, "startSeconds").value_or(0.0f);
  // The default end does not move with start: a fadeIn from 5 with no end given would stop at 3,
  // so it is refused below.
  const double end = param(spec, "endSeconds").transform([](float v) { return double{v}; }).value_or(default_end(*kind));
  // Written as a negated "less than" so that an infinite bound (a number beyond the float range)
  // cannot make an empty or endless range.
  if (!(start < end) || !std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  GainRange range{*kind, 1.0f, start, end};
  if (*kind == Kind::GainDip) {
    // Holds the dip between −24 and 0 dB; −6 dB becomes a gain of about 0.5.
    const float db = std::fmin(std::fmax(param(spec, "gainDb").value_or(-6.0f), -24.0f), 0.0f);
    range.gain = std::pow(10.0f, db / 20.0f);
  }
  return range;
}

float GainRange::factor(double t) const {
  if (t < start || t > end) return 1.0f;
  const double along = (t - start) / (end - start);
  switch (kind) {
    case Kind::FadeIn: return static_cast<float>(along);
    case Kind::FadeOut: return static_cast<float>(1.0 - along);
    case Kind::Silence: return 0.0f;
    case Kind::GainDip: {
      // Distance to the nearer edge, so one formula serves both ramps: 0.025 s in, a dip to 0.5 is
      // halfway there, at 0.75. A range shorter than 0.1 s never reaches its full dip.
      const double d = std::min(t - start, end - t);
      return static_cast<float>(1.0 - (1.0 - gain) * std::min(d / DIP_RAMP_SECONDS, 1.0));
    }
  }
  return 1.0f;
}

}  // namespace native_engine::effects
