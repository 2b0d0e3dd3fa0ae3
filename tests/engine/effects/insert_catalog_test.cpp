/*
 * Checks the way from an insert's description to the values the engine works with. JSON text
 * becomes an InsertSpec, whose named parameters are then put into fixed slots with defaults and
 * ranges from the catalogue, while equaliser bands and timed gain ranges are built from it
 * separately. The last test compares two specs and decides whether a running insert can take over
 * the new one or its structure has changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/effects/eq_band.h"
#include "engine/effects/gain_range.h"
#include "engine/effects/insert_catalog.h"
#include "engine/effects/insert_structure.h"

namespace native_engine::effects {
namespace {

// Text can fail in two places, while parsing and while fitting the value to InsertSpec. Both
// errors go through describe() together with the text, which it needs to give the line and column
// the tests expect.
std::expected<InsertSpec, std::string> read_insert(std::string_view text) {
  const auto value = harmalux::json::parse(text);
  if (!value) return std::unexpected(describe(text, value.error()));
  auto insert = harmalux::json::read_as<InsertSpec>(*value);
  if (!insert) return std::unexpected(describe(text, insert.error()));
  return std::move(*insert);
}

TEST(InsertCatalog, EachTypeOwnsItsRunOfTheFortyRows) {
  EXPECT_EQ(catalog_table().size(), 40u);
  // The counts add up to the 40 rows. Types are matched by exact case, so Reverb has none; eq
  // keeps its settings in bands, and native and fadeIn have no rows either.
  const std::map<std::string, std::size_t> counts = {
      {"gain", 1},  {"eq", 0},      {"compressor", 6}, {"limiter", 2},    {"gate", 4},
      {"reverb", 4}, {"delay", 3},  {"chorus", 4},     {"flanger", 5},    {"phaser", 6},
      {"tremolo", 2}, {"saturation", 2}, {"stereoWidth", 1}, {"native", 0}, {"fadeIn", 0}, {"Reverb", 0}};
  for (const auto& [type, count] : counts) EXPECT_EQ(catalog(type).size(), count) << type;
  // A row's place within its type is also its slot in the parameter array, so changing the order
  // of rows changes which slot a name goes to.
  EXPECT_EQ(catalog("phaser")[4].name, "baseFrequencyHz");
  EXPECT_EQ(catalog("stereoWidth")[0].default_value, 1.3f);
  EXPECT_EQ(param_index("flanger", "feedback"), 3u);
  EXPECT_EQ(param_index("chorus", "feedback"), std::nullopt);
  EXPECT_EQ(param_index("eq", "gain"), std::nullopt);
}

TEST(InsertCatalog, NormalisesAgainstDefaultsAndRanges) {
  struct Case {
    std::string type;
    std::map<std::string, float> params;
    InsertParams expected;
  };
  // Missing names take their defaults, and slots without a row stay 0. For the compressor, ratio
  // 50 is cut to 20, a knee of -3 is raised to 0, and rate is dropped because that type has no
  // such row. Infinity ends at the upper limit; NaN ends at the lower one, so it never reaches the
  // audio.
  const std::vector<Case> cases = {
      {"reverb", {}, {2, 10, 0.4f, 0.3f, 0, 0}},
      {"compressor", {{"ratio", 50}, {"kneeDb", -3}, {"rate", 9}}, {-18, 20, 10, 120, 0, 0}},
      {"gain", {{"gainDb", INFINITY}}, {24, 0, 0, 0, 0, 0}},
      {"gain", {{"gainDb", NAN}}, {-36, 0, 0, 0, 0, 0}},
      {"eq", {{"gainDb", 3}}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.type, c.params), c.expected) << c.type;
}

TEST(InsertCatalog, EqBandsKeepEightAndParseOnlyExactKinds) {
  EXPECT_EQ(dsp::FilterKind::parse("peaking"), dsp::FilterKind::Peaking);
  for (const char* name : {"Lowpass", "low-pass", "", "peak"}) EXPECT_EQ(dsp::FilterKind::parse(name), std::nullopt);
  // Ten bands are given and eight kept. The two changed below are among the first eight, so they
  // show what becomes of bad values.
  std::vector<EqBandSpec> specs(10, EqBandSpec{"allpass", 100, 1, 0.7f, true});
  specs[1].type = "LOWPASS";
  specs[2].frequency = INFINITY;
  const auto bands = eq_bands(specs);
  EXPECT_EQ(bands.count, 8u);
  EXPECT_EQ(bands.bands[0], (EqBand{100, 1, 0.7f, dsp::FilterKind::Allpass, true}));
  // An unknown kind leaves the band in its place without a kind, so the bands after it keep their
  // numbers.
  EXPECT_EQ(bands.bands[1].kind, std::nullopt);
  // A frequency that is not finite becomes 0.
  EXPECT_EQ(bands.bands[2].frequency, 0.0f);
  EXPECT_EQ(eq_bands({}).bands[0], EqBand{});
}

TEST(InsertSpec, ReadsObjectsAndArraysAndRefusesWithItsTexts) {
  // Covers the looser forms in one text: an unknown field x is skipped, a band may be an object or
  // an array in field order, 1e3 is read as a number, and null stands for an absent plugin id.
  const auto full = read_insert(R"({"type":"eq","id":"i","enabled":true,"x":1,"params":{"a":1},
      "eqBands":[{"type":"notch","frequency":100,"gain":0,"q":1.5,"enabled":false},["peaking",1e3,-3,1,true]],
      "pluginId":null,"pluginState":"AA=="})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (InsertSpec{"i", "eq", true, {{"a", 1}},
                               {{"notch", 100, 0, 1.5f, false}, {"peaking", 1000, -3, 1, true}}, std::nullopt, "AA=="}));
  // In array form the fields after enabled may be left out, but enabled may not: two elements are
  // refused below.
  EXPECT_EQ(*read_insert(R"(["r","reverb",false])"), (InsertSpec{"r", "reverb", false}));

  struct Case {
    std::string text;
    std::string expected;
  };
  // The columns count characters of these very texts, so a change in spacing changes them. In the
  // first text the missing field is noticed at the closing brace, its 24th character.
  const std::vector<Case> cases = {
      {R"({"id":"i","type":"gain"})", "missing field `enabled` at line 1 column 24"},
      {R"({"enabled":true})", "missing field `id` at line 1 column 16"},
      {R"({"id":"i","type":"eq","enabled":true,"eqBands":null})",
       "invalid type: null, expected a sequence at line 1 column 48"},
      {R"({"id":"i","type":"eq","enabled":true,"eqBands":[{"frequency":1}]})",
       "missing field `type` at line 1 column 63"},
      {R"({"id":"i","type":"eq","enabled":true,"eqBands":[["peaking",1,2,3]]})",
       "invalid length 4, expected struct EqBandSpec with 5 elements at line 1 column 65"},
      {R"({"id":"i","type":"eq","enabled":true,"eqBands":[7]})",
       "invalid type: integer `7`, expected struct EqBandSpec at line 1 column 49"},
      {R"(["i","gain"])", "invalid length 2, expected struct InsertSpec with 7 elements at line 1 column 12"},
      {R"(["i","gain",true,{},[],null,null,0])", "invalid length 8, expected 7 elements in sequence at line 1 column 35"},
      {R"(true)", "invalid type: boolean `true`, expected struct InsertSpec at line 1 column 1"},
      {R"({"id":"i","id":"j"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"i","type":"gain","enabled":true,"params":{"gainDb":"3"}})",
       "data did not match any variant of untagged enum MapOrList at line 1 column 62"},
  };
  for (const auto& c : cases) {
    const auto insert = read_insert(c.text);
    ASSERT_FALSE(insert) << c.text;
    EXPECT_EQ(insert.error(), c.expected) << c.text;
  }
}

TEST(GainRange, BuildsRangesFromTheirSpecs) {
  struct Case {
    std::string type;
    bool enabled;
    std::map<std::string, float> params;
    std::optional<GainRange> expected;
  };
  using K = GainRange::Kind;
  // A range must have a positive length: silence from 5 with the default end of 2 gives nothing. A
  // dip is held between -24 and 0 dB, so -40 gives 10^(-24/20), about 0.063, and +6 gives 1. A
  // start that is not finite, a disabled insert and a type that is no range also give nothing.
  const std::vector<Case> cases = {
      {"fadeIn", true, {}, GainRange{K::FadeIn, 1, 0, 3}},
      {"fadeOut", true, {{"startSeconds", 1}, {"endSeconds", 1.5f}}, GainRange{K::FadeOut, 1, 1, 1.5}},
      {"silence", true, {{"startSeconds", 5}}, std::nullopt},
      {"silence", true, {}, GainRange{K::Silence, 1, 0, 2}},
      {"gainDip", true, {{"gainDb", -40}}, GainRange{K::GainDip, std::pow(10.0f, -24.0f / 20.0f), 0, 4}},
      {"gainDip", true, {{"gainDb", 6}}, GainRange{K::GainDip, 1, 0, 4}},
      {"gainDip", true, {}, GainRange{K::GainDip, std::pow(10.0f, -6.0f / 20.0f), 0, 4}},
      {"fadeOut", false, {}, std::nullopt},
      {"reverb", true, {}, std::nullopt},
      {"fadeIn", true, {{"startSeconds", -INFINITY}}, std::nullopt},
  };
  for (const auto& c : cases) {
    InsertSpec spec{"r", c.type, c.enabled, c.params};
    EXPECT_EQ(GainRange::from_spec(spec), c.expected) << c.type;
  }
  EXPECT_TRUE(GainRange::is_range("gainDip"));
  EXPECT_FALSE(GainRange::is_range("gain"));
}

TEST(GainRange, ShapesTheGainInsideItsInterval) {
  const GainRange fade_in{GainRange::Kind::FadeIn, 1, 1, 3};
  const GainRange dip{GainRange::Kind::GainDip, 0.5f, 0, 1};
  // Outside its interval a range multiplies by 1. Inside, the fade in is linear: at 2, halfway
  // from 1 to 3, it gives 0.5.
  EXPECT_EQ(fade_in.factor(0.5), 1.0f);
  EXPECT_EQ(fade_in.factor(1), 0.0f);
  EXPECT_EQ(fade_in.factor(2), 0.5f);
  EXPECT_EQ(fade_in.factor(3), 1.0f);
  // A dip does not drop at once: 25 ms in, it is halfway between 1 and 0.5, and in the middle of
  // the interval it holds 0.5.
  EXPECT_FLOAT_EQ(dip.factor(0.025), 0.75f);
  EXPECT_FLOAT_EQ(dip.factor(0.5), 0.5f);
  // The end of the interval still belongs to the range.
  EXPECT_EQ(GainRange({GainRange::Kind::Silence, 1, 0, 1}).factor(1), 0.0f);
  EXPECT_EQ(GainRange({GainRange::Kind::FadeOut, 1, 0, 2}).factor(0.5), 0.75f);
}

TEST(InsertStructure, RetunesOnlyWhatARunningInsertCanTake) {
  const InsertSpec delay{"d", "delay", true, {{"mix", 0.3f}}};
  const InsertSpec reverb{"r", "reverb", true, {{"mix", 0.3f}}};
  const InsertSpec plugin{"p", "native", true, {}, {}, "plug", "AAAA"};
  const InsertSpec dip{"g", "gainDip", true, {{"gainDb", -6}}};
  // Takes the spec by value, so each case changes its own copy and the base stays as it is for the
  // next one.
  const auto with = [](InsertSpec spec, auto change) {
    change(spec);
    return spec;
  };
  struct Case {
    InsertSpec old_spec;
    InsertSpec new_spec;
    bool matches;
  };
  // Parameters are compared by their final value, not by whether they are written down: a decay of
  // 2 equals leaving it out. For a reverb, mix may change but decay may not; for a plugin, its
  // state may change but not which plugin it is. A gain dip matches only when it is the same.
  const std::vector<Case> cases = {
      {delay, with(delay, [](auto& s) { s.params = {{"mix", 1}, {"timeMs", 10}}; }), true},
      {reverb, with(reverb, [](auto& s) { s.params["mix"] = 0.9f; }), true},
      {reverb, with(reverb, [](auto& s) { s.params["decaySeconds"] = 5; }), false},
      {reverb, with(reverb, [](auto& s) { s.params["decaySeconds"] = 2; }), true},  // the default
      {delay, with(delay, [](auto& s) { s.type = "chorus"; }), false},
      {delay, with(delay, [](auto& s) { s.id = "e"; }), false},
      {plugin, with(plugin, [](auto& s) { s.plugin_state = "BBBB"; }), true},
      {plugin, with(plugin, [](auto& s) { s.plugin_id = "other"; }), false},
      {dip, with(dip, [](auto& s) { s.params["gainDb"] = -3; }), false},
      {dip, dip, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_structure_matches(c.old_spec, c.new_spec), c.matches) << c.old_spec.type << " " << c.new_spec.id;
  }
}

}  // namespace
}  // namespace native_engine::effects
