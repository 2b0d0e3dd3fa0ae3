#pragma once
// The eight equaliser band kinds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace native_engine::dsp {

struct FilterKind {
  enum Value : std::uint8_t { Lowpass, Highpass, Bandpass, Lowshelf, Highshelf, Peaking, Notch, Allpass };

  Value value;

  constexpr FilterKind(Value v) : value(v) {}  // NOLINT: a kind reads like its value

  // Exact lower-case names only: "Lowpass" or "low-pass" give none.
  static std::optional<FilterKind> parse(std::string_view name);

  friend constexpr bool operator==(FilterKind, FilterKind) = default;
};

}  // namespace native_engine::dsp
