#pragma once
// The equaliser's band kinds.

#include <optional>
#include <string_view>

namespace native_engine::dsp {

enum class FilterKind { Lowpass, Highpass, Bandpass, Lowshelf, Highshelf, Peaking, Notch, Allpass };

// Exact lower-case names only; anything else is no kind (the band then does nothing).
std::optional<FilterKind> parse_filter_kind(std::string_view name);

}  // namespace native_engine::dsp
