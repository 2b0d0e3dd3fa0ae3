/*
 * Checks how the zones of a bank become regions: which zone is global, what local zones inherit
 * from it, and how sample offsets and modulators combine. Each test edits the plan of a minimal
 * bank, serialises it, parses the bytes with SoundFont::create and reads the regions back. Zones
 * are written as pairs of generator type and amount, followed by modulators. Generators 41 and 53
 * link an instrument and a sample, while 43 and 44 hold key and velocity ranges with the low bound
 * in the low byte.
 */
#include <gtest/gtest.h>

#include "engine/synth/timbrel/soundfont.h"
#include "tests/engine/synth/timbrel/sf2_builder.h"

namespace timbrel {
namespace {

using testing::InstrumentPlan;
using testing::minimal_bank;
using testing::ModPlan;
using testing::BankPlan;
using testing::ZonePlan;

SoundFont parse(const BankPlan& plan) {
  auto bank = SoundFont::create(plan.bytes());
  EXPECT_TRUE(bank) << bank.error().message;
  return std::move(*bank);
}

// A bank with a second sample so that which sample a region links is visible.
BankPlan two_samples() {
  // The second sample ends at 60 and the first at 80, so a region's sample_end tells which header
  // it was filled from.
  auto plan = minimal_bank();
  plan.samples.push_back({.name = "second", .start = 0, .end = 60, .loop_start = 5, .loop_end = 50});
  return plan;
}

TEST(Regions, GlobalZoneRuleForInstruments) {
  struct Case {
    const char* what;
    std::vector<ZonePlan> zones;
    std::vector<int> region_samples;   // sample ID of each region
    std::vector<int> region_key_low;   // low key of each region
  };
  // A first zone is global when its last generator isn't 53, even if 53 occurs earlier in it. In
  // the second case 0x7F40 means keys 64 to 127. The next zone has its own range 0x3F00, keys 0 to
  // 63, and inherits sample 1; the last has its own sample 0 and inherits low key 64.
  std::vector<Case> cases = {
      {"first zone ends with sampleID: no global zone",
       {{{{43, 0x3C00}, {53, 1}}, {}}, {{{53, 0}}, {}}},
       {1, 0},
       {0, 0}},
      {"first zone ends otherwise: global, its sampleID reaches zones without one",
       {{{{53, 1}, {43, 0x7F40}}, {}}, {{{43, 0x3F00}}, {}}, {{{53, 0}}, {}}},
       {1, 0},
       {0, 64}},
      {"only a global zone: no regions", {{{{43, 0x3F00}}, {}}}, {}, {}},
      {"global zone without generators", {{{}, {}}, {{{53, 1}}, {}}}, {1}, {0}},
      {"local zone without sampleID plays sample 0", {{{{53, 1}}, {}}, {{{43, 0x2010}}, {}}}, {1, 0}, {0, 16}},
      {"generator types from 61 up change nothing", {{{{61, 5}, {200, 9}, {53, 1}}, {}}}, {1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = two_samples();
    // Replacing the zones leaves the preset's link to instrument 0 valid, so the whole bank still
    // parses.
    plan.instruments[0].zones = c.zones;
    auto bank = parse(plan);
    const auto& regions = bank.instruments()[0].regions;
    // Must stop the test on a mismatch, because the loop indexes the expected lists by region.
    ASSERT_EQ(regions.size(), c.region_samples.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      EXPECT_EQ(regions[i].sample_id(), c.region_samples[i]);
      EXPECT_EQ(regions[i].key_range_start(), c.region_key_low[i]);
      // The end address is compared as well, since a region could report the right ID and still
      // carry another header's addresses.
      const auto& linked = bank.sample_headers()[static_cast<std::size_t>(c.region_samples[i])];
      EXPECT_EQ(regions[i].sample_end, linked.end);
    }
  }
}

TEST(Regions, InstrumentDefaultsAndRanges) {
  auto plan = minimal_bank();
  // 0x3C30 packs low key 0x30 = 48 and high key 0x3C = 60. Generator 41 comes last, which keeps
  // this from being a global zone.
  plan.presets[0].zones = {{{{43, 0x3C30}, {41, 0}}, {}}};
  auto bank = parse(plan);
  const auto& r = bank.instruments()[0].regions[0];
  // The zone sets none of these generators, so the values come from the defaults a region starts
  // with. The -1 in 46 and 58 lies outside the key numbers 0 to 127 and so can't be mistaken for a
  // key.
  EXPECT_EQ(r.values[8], 13500);
  EXPECT_EQ(r.values[34], -12000);
  EXPECT_EQ(r.values[46], -1);
  EXPECT_EQ(r.values[56], 100);
  EXPECT_EQ(r.values[58], -1);
  EXPECT_EQ(r.values[48], 0);
  EXPECT_EQ(std::pair(r.key_range_start(), r.key_range_end()), std::pair(0, 127));
  const auto& p = bank.presets()[0].regions[0];
  EXPECT_EQ(std::pair(p.key_range_start(), p.key_range_end()), std::pair(48, 60));
  EXPECT_EQ(std::pair(p.velocity_range_start(), p.velocity_range_end()), std::pair(0, 127));
  EXPECT_EQ(p.values[8], 0);  // preset regions hold offsets, not the instrument defaults
  EXPECT_TRUE(p.contains(48, 1));
  // Both bounds are inclusive: 48 is inside, and 61 is the first key above the range.
  EXPECT_FALSE(p.contains(61, 1));
}

TEST(Regions, EffectiveSampleAddressesAddFineAndCoarseOffsets) {
  auto plan = minimal_bank();
  // 70000 points of two bytes each, because the end address 69000 has to lie within the data for
  // the bank to parse.
  plan.sample_bytes.resize(2 * 70000);
  plan.samples[0] = {.start = 40000, .end = 69000, .loop_start = 41000, .loop_end = 42000};
  // Types 0 to 3 are fine offsets in points; 4, 45 and 50 are coarse ones in steps of 32768. The
  // start becomes 40000 + 5 - 32768 = 7237, which shows that a coarse offset may be negative.
  plan.instruments[0].zones = {{{{0, 5}, {4, -1}, {1, -3}, {2, 2}, {45, 0}, {3, 7}, {50, 0}, {53, 0}}, {}}};
  auto bank = parse(plan);
  const auto& r = bank.instruments()[0].regions[0];
  EXPECT_EQ(r.start(), 40000 + 5 - 32768);
  EXPECT_EQ(r.end(), 69000 - 3);
  EXPECT_EQ(r.start_loop(), 41002);
  EXPECT_EQ(r.end_loop(), 42007);
}

TEST(Regions, ModulatorsMergeByKind) {
  // Differs from the first default modulator in its amount only, 480 against 960, so it must
  // replace that entry instead of being appended.
  const ModPlan vel_to_att{0x0502, 48, 480, 0, 0};
  const ModPlan cc1_a{0x0081, 6, 100, 0, 0};
  const ModPlan cc1_b{0x0081, 6, 200, 0, 0};
  const ModPlan key_to_pan{0x0003, 17, 50, 0, 0};
  struct Case {
    const char* what;
    std::vector<ZonePlan> zones;
    std::vector<std::pair<int, int>> expected;  // destination, amount
  };
  std::vector<Case> cases = {
      {"defaults only", {{{{53, 0}}, {}}}, {{48, 960}, {8, -2400}}},
      {"a local modulator like the first default replaces its amount", {{{{53, 0}}, {vel_to_att}}}, {{48, 480}, {8, -2400}}},
      {"two identical modulators in one zone: the later wins at the first's place",
       {{{{53, 0}}, {cc1_a, key_to_pan, cc1_b}}},
       {{48, 960}, {8, -2400}, {6, 200}, {17, 50}}},
      {"local replaces global",
       {{{{43, 0x7F00}}, {cc1_a}}, {{{53, 0}}, {cc1_b}}},
       {{48, 960}, {8, -2400}, {6, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = minimal_bank();
    plan.instruments[0].zones = c.zones;
    auto bank = parse(plan);
    const auto& mods = bank.instruments()[0].regions[0].modulators;
    // Compared as a sequence, so the order counts too: defaults first, then the zone's modulators
    // where they first appeared.
    std::vector<std::pair<int, int>> got;
    for (const auto& m : mods) got.emplace_back(m.destination, m.amount);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Regions, PresetRegionsTakeNoDefaultModulatorsAndFoldDuplicates) {
  auto plan = minimal_bank();
  // The two modulators differ only in amount. One entry must remain, with the later amount; the
  // instrument defaults would have made it three.
  plan.presets[0].zones = {{{{41, 0}}, {{0x0081, 6, 100, 0, 0}, {0x0081, 6, 300, 0, 0}}}};
  auto bank = parse(plan);
  const auto& mods = bank.presets()[0].regions[0].modulators;
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].amount, 300);
}

TEST(Regions, PresetWithoutInstrumentGeneratorUsesInstrumentZero) {
  auto plan = minimal_bank();
  // A second instrument makes index 1 valid; otherwise the bank would be refused.
  plan.instruments.push_back({"Second", {{{{53, 0}}, {}}}});
  // Generator 41 isn't the last one in the first zone, so that zone is global and yields no region
  // itself.
  plan.presets[0].zones = {{{{41, 1}, {43, 0x7F00}}, {}}, {{{44, 0x7F00}}, {}}};
  auto bank = parse(plan);
  ASSERT_EQ(bank.presets()[0].regions.size(), 1u);
  EXPECT_EQ(bank.presets()[0].regions[0].instrument_index(), 1);  // from the global zone

  plan.presets[0].zones = {{{{44, 0x7F00}}, {}}};
  auto plain = parse(plan);
  EXPECT_TRUE(plain.presets()[0].regions.empty());  // a lone global zone
}

TEST(Regions, BagModulatorSpansAreCutAtTheListEnd) {
  // Two modulators in the list; the instrument's bag claims from index 1 on, three of them.
  auto plan = minimal_bank();
  // The list is written with a closing record of zeros, so it holds three entries, 0 to 2.
  plan.instruments[0].zones = {{{{53, 0}}, {{0x0003, 17, 1, 0, 0}, {0x0003, 16, 2, 0, 0}}}};
  auto layout = plan.layout();
  // A bag record is four bytes, generator index then modulator index, so bytes 2 and 6 are the low
  // bytes of the two modulator indices. The reference points into the layout, which lets the edit
  // further down reach the second serialisation.
  auto& ibag = layout.list("pdta").find("ibag")->data;
  ibag[2] = 1;  // first record's modulator index
  ibag[6] = 4;  // closing record's modulator index: count 3, past the end
  auto bank = SoundFont::create(layout.bytes());
  ASSERT_TRUE(bank) << bank.error().message;
  const auto& mods = bank->instruments()[0].regions[0].modulators;
  ASSERT_EQ(mods.size(), 4u);  // two defaults, then list entries 1 and the closing one
  EXPECT_EQ(mods[2].destination, 16);

  ibag[2] = 9;  // modulator index past the end: no modulators
  auto past = SoundFont::create(layout.bytes());
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ(past->instruments()[0].regions[0].modulators.size(), 2u);
}

}  // namespace
}  // namespace timbrel
