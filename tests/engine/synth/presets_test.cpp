/*
 * Checks that preset names resolve, case-sensitively and without trimming, to row indices, and
 * that rows carry the matching labels; unknown names give no index.
 */
#include "engine/synth/presets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace {

using native_engine::synth::presets::preset_index;

TEST(Presets, NamesMapToTheirRowsExactly) {
  const std::vector<std::pair<std::string_view, std::optional<std::size_t>>> cases{
      {"keys", 0},          {"pad", 1},           {"bass", 2},   {"lead", 3},  {"pluck", 4}, {"bell", 5},
      {"Keys", std::nullopt}, {"bell ", std::nullopt}, {"", std::nullopt}, {"Bell", std::nullopt},
      {"organ", std::nullopt},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(preset_index(name), index) << name;
}

TEST(Presets, EachRowCarriesItsDisplayLabel) {
  const std::vector<std::string_view> labels{"Keys", "Pad", "Bass", "Lead", "Pluck", "Bell"};
  // Labels follow the order used above: "lead" gives 3, and row 3 must read "Lead".
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(native_engine::synth::presets::TABLE[i].label, labels[i]);
  }
}

}  // namespace
