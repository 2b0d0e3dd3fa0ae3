/*
 * Checks the building blocks of a voice and of the effects one at a time, mostly without a
 * synthesizer around them. Modulator sources feed the values of a region pair, region pairs set up
 * envelopes and voices, and oscillators, filters, LFOs, reverb and chorus are driven block by
 * block with inputs whose result can be worked out by hand. Low sample rates such as 1000 Hz make
 * one frame one millisecond. These parts carry state from call to call, so the order and the size
 * of the process calls are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "engine/synth/timbrel/bi_quad_filter.h"
#include "engine/synth/timbrel/channel.h"
#include "engine/synth/timbrel/chorus.h"
#include "engine/synth/timbrel/lfo.h"
#include "engine/synth/timbrel/modulator.h"
#include "engine/synth/timbrel/oscillator.h"
#include "engine/synth/timbrel/region_ex.h"
#include "engine/synth/timbrel/region_pair.h"
#include "engine/synth/timbrel/reverb.h"
#include "engine/synth/timbrel/synthesizer.h"
#include "tests/engine/synth/timbrel/sf2_builder.h"

namespace timbrel {
namespace {

using testing::minimal_bank;

// The low seven bits of a source pick the controller: 2 is velocity and 3 is key. Bit 0x80 marks a
// MIDI controller, 0x100 reverses the direction, 0x200 makes the value bipolar, and the bits from
// 0x400 up choose the curve. An empty result means the source is not evaluated, which differs from
// a value of 0.
TEST(ModulatorSources, CurvesDirectionsAndPolarities) {
  struct Case {
    std::uint16_t source;
    int key, velocity;
    std::optional<float> expected;
  };
  std::vector<Case> cases = {
      {0x0000, 60, 100, 1.0f},                           // no controller
      {0x0F00, 60, 100, 1.0f},                           // index 0 ignores the other bits
      {0x0081, 60, 100, std::nullopt},                   // MIDI controller
      {0x0082, 60, 100, std::nullopt},
      {0x0001, 60, 100, std::nullopt},                   // unknown index
      {0x000A, 60, 100, std::nullopt},                   // pitch wheel: not evaluated
      {0x0002, 60, 127, 1.0f},                           // velocity, linear
      {0x0003, 127, 1, 1.0f},                            // key, linear
      {0x0102, 60, 127, 0.0f},                           // direction
      {0x0002, 60, 300, 1.0f},                           // clamped to 127
      {0x0202, 60, 64, (64.0f / 127 * 2 - 1)},           // bipolar, about +0.008
      {0x0202, 60, 63, -(1 - 2 * 63.0f / 127)},          // about -0.008
      {0x0202, 60, 0, -1.0f},
      {0x0402, 60, 127, 1.0f},                           // concave at 1
      {0x0402, 60, 0, 0.0f},
      {0x0402, 60, 64, -(5.0f / 12) * std::log10(1 - 64.0f / 127)},
      {0x0802, 60, 0, 0.0f},                             // convex at 0
      {0x0802, 60, 64, 1 + (5.0f / 12) * std::log10(64.0f / 127)},
      {0x0C02, 60, 63, 0.0f},                            // switch
      {0x0C02, 60, 64, 1.0f},
      {0x1002, 60, 64, 64.0f / 127},                     // unknown curve: linear
  };
  for (const auto& c : cases) {
    auto v = source_value(c.source, c.key, c.velocity);
    // Must stop the test on a mismatch, because both optionals are read right after it.
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << std::hex << c.source;
    if (v) {
      EXPECT_NEAR(*v, *c.expected, 1e-5) << std::hex << c.source << std::dec << " v" << c.velocity;
    }
  }
  // Repeats the bipolar row against a plain number: 64 / 127 * 2 - 1 is 1 / 127, about 0.0079. The
  // centre of the MIDI range is therefore not exactly 0.
  EXPECT_NEAR(*source_value(0x0202, 60, 64), 0.008f, 0.0005f);
}

// Builds a bank whose one region carries the given generators and modulators, and pairs it.
struct PairFixture {
  SoundFont bank;
  // The lists are taken by value because the constructor appends to them. Generator 53, the
  // sample, and 41, the instrument, must come last in their zones, so a test passes just the
  // generators it cares about.
  explicit PairFixture(std::vector<std::pair<std::uint16_t, std::int16_t>> instrument_generators,
                       std::vector<testing::ModPlan> modulators = {},
                       std::vector<std::pair<std::uint16_t, std::int16_t>> preset_generators = {})
      : bank([&] {
          auto plan = minimal_bank();
          instrument_generators.push_back({53, 0});
          plan.instruments[0].zones = {{instrument_generators, modulators}};
          preset_generators.push_back({41, 0});
          plan.presets[0].zones = {{preset_generators, {}}};
          return std::move(*SoundFont::create(plan.bytes()));
        }()) {}
  // Velocity 127 is the default because the standard velocity-to-attenuation modulator adds
  // nothing there.
  RegionPair pair(int key = 60, int velocity = 127) const {
    return RegionPair(bank.presets()[0].regions[0], bank.instruments()[0].regions[0], key, velocity);
  }
};

// A modulator plan reads source, destination generator, amount, amount source and transform. The
// contribution is source times amount source times amount, and it is added to the sum of the
// preset and instrument generators, as in 2 + 1 = 3 for generator 51.
TEST(RegionPairs, ModulatorOffsetsAndEffectiveValues) {
  struct Case {
    const char* what;
    std::vector<testing::ModPlan> modulators;
    int generator;
    std::int32_t value;
  };
  std::vector<Case> cases = {
      {"no modulator", {}, 17, 0},
      {"constant source adds its amount", {{0, 17, 250, 0, 0}}, 17, 250},
      {"controller source adds nothing", {{0x0081, 17, 250, 0, 0}}, 17, 0},
      {"controller amount source adds nothing", {{0, 17, 250, 0x0081, 0}}, 17, 0},
      {"absolute value transform", {{0x0202, 17, 100, 0, 2}}, 17, 100},  // velocity 0 gives -1
      {"destination past 60 adds nothing", {{0, 61, 250, 0, 0}}, 17, 0},
      {"opposite amounts cancel", {{0x0002, 17, 1, 0, 0}, {0, 17, -1, 0, 0}}, 17, 0},
      {"preset plus instrument", {}, 51, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairFixture f({{51, 1}}, c.modulators, {{51, 2}});
    // Velocity 0 makes the bipolar source -1, so the product is -100 and the absolute value
    // transform turns it into 100. At velocity 127 the source would be +1 and the transform would
    // not show.
    int velocity = std::string(c.what) == "absolute value transform" ? 0 : 127;
    EXPECT_EQ(f.pair(60, velocity).value(c.generator), c.value);
  }
  PairFixture halves({}, {{0x0002, 17, 1, 0, 0}});
  // 64/127 of an amount of 1 is above a half, 63/127 below.
  EXPECT_EQ(halves.pair(60, 64).value(17), 1);
  EXPECT_EQ(halves.pair(60, 63).value(17), 0);
  // Velocity 73/127 times key 120/127 times 487 is exactly 264.5 in single precision: a half, which
  // rounds away from zero on both sides (to even it would give 264).
  for (const std::int16_t amount : {487, -487}) {
    PairFixture exact_half({}, {{0x0002, 17, amount, 0x0003, 0}});
    const RegionPair pair = exact_half.pair(120, 73);
    // Confirms that the sum lies exactly on a half before the rounding is looked at. Were it
    // slightly off, the next check would pass or fail without testing the tie.
    ASSERT_EQ(pair.offset(17), amount > 0 ? 264.5f : -264.5f);
    EXPECT_EQ(pair.value(17), amount > 0 ? 265 : -265);
  }
  // Velocity reaches attenuation only through the default modulator.
  EXPECT_NEAR(halves.pair(60, 64).offset(48), 960 * -(5.0f / 12) * std::log10(64.0f / 127), 0.01);
}

// Controllers 101 and 100 choose the parameter, upper and lower seven bits, and 6 and 38 then
// enter its data. The order inside a row is what is tested. Bend range is semitones plus
// hundredths, 12 + 50 / 100. Coarse tune is centred on 64, so 70 gives +6, and fine tune 96 * 128
// = 12288 lies half of 8192 above the centre, hence +0.5.
TEST(Channels, RegisteredParameterTables) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> controllers;
    float bend_range, tune;
  };
  std::vector<Case> cases = {
      {"initial", {}, 2.0f, 0.0f},
      {"data entry before any parameter", {{38, 50}, {6, 12}}, 2.0f, 0.0f},
      {"bend range 12.5", {{101, 0}, {100, 0}, {6, 12}, {38, 50}}, 12.5f, 0.0f},
      {"coarse tune +6", {{101, 0}, {100, 2}, {6, 70}}, 2.0f, 6.0f},
      {"fine tune MSB 96: +0.5", {{101, 0}, {100, 1}, {6, 96}}, 2.0f, 0.5f},
      {"non-registered stops data entry", {{101, 0}, {100, 0}, {99, 1}, {6, 12}}, 2.0f, 0.0f},
      {"reset leaves number -1", {{101, 0}, {100, 0}, {121, 0}, {6, 12}}, 2.0f, 0.0f},
      {"LSB alone after reset gives -128", {{101, 0}, {100, 0}, {121, 0}, {100, 0}, {6, 12}}, 2.0f, 0.0f},
      {"MSB clears the upper bits", {{101, 0}, {100, 0}, {121, 0}, {100, 0}, {101, 0}, {6, 12}}, 12.0f, 0.0f},
  };
  auto bank = std::make_shared<const SoundFont>(std::move(*SoundFont::create(minimal_bank().bytes())));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new synthesizer for each row, since a selected parameter stays selected on its channel and
    // would leak into the next row.
    auto synth = std::move(*Synthesizer::create(bank, {48000, 64, 8, false}));
    // For the reset rows, follow the parameter number: reset makes it -1, with all bits set. A
    // lower half of 0 clears seven bits and leaves -128, which matches no parameter. An upper half
    // of 0 then replaces the rest and gives 0, the bend range, so data entry works again.
    for (auto [controller, value] : c.controllers) synth->process_midi_message(2, 0xB0, controller, value);
    EXPECT_FLOAT_EQ(synth->channels()[2].pitch_bend_range(), c.bend_range);
    EXPECT_NEAR(synth->channels()[2].tune(), c.tune, 1e-6);
  }
}

// Coarse values are the upper seven bits of a 14-bit number. The initial volume of 100 is 100 *
// 128 = 12800 of 16383, and a coarse value of 127 alone gives 16256, just short of full scale.
TEST(Channels, DerivedValues) {
  Channel ch(9);
  EXPECT_TRUE(ch.is_percussion());
  EXPECT_EQ(ch.bank_number(), 128);
  EXPECT_NEAR(ch.volume(), 12800.0f / 16383, 1e-6);
  EXPECT_NEAR(ch.reverb_send(), 40.0f / 127, 1e-6);
  // The centre 8192 lies half a step above the middle of 0 to 16383, so centred pan comes out as
  // about +0.003 and not as 0.
  EXPECT_NEAR(ch.pan_percent(), 8192 * 100.0f / 16383 - 50, 1e-4);
  ch.set_modulation_coarse(127);
  ch.set_modulation_fine(127);
  EXPECT_NEAR(ch.modulation_depth_cents(), 50.0f, 1e-4);
  // These values differ from the reset ones, so the checks below show that the reset really writes
  // them. Modulation was already raised to full depth above.
  ch.set_expression_coarse(0);
  ch.set_hold_pedal(true);
  ch.set_pitch_bend(0.5f);
  ch.reset_all_controllers();
  EXPECT_NEAR(ch.expression(), 16256.0f / 16383, 1e-6);
  EXPECT_FALSE(ch.hold_pedal());
  EXPECT_EQ(ch.pitch_bend(), 0.0f);
  EXPECT_EQ(ch.modulation_depth_cents(), 0.0f);
  EXPECT_FALSE(Channel(0).is_percussion());
}

// Times are in time cents, where the seconds are 2 to the power of cents / 1200, so -1200 is 0.5 s
// and 1200 is 2 s. At 1000 Hz an advance of 250 is 0.25 s.
TEST(Envelopes, VolumeEnvelopeTimings) {
  // Delay 0.5 s (-1200), attack 1 s (0), hold 0.25 s (-2400), decay 2 s (1200), sustain 40 dB.
  PairFixture f({{33, -1200}, {34, 0}, {35, -2400}, {36, 1200}, {37, 400}, {38, -8000}});
  VolumeEnvelope env(1000);
  region_ex::start_volume_envelope(env, f.pair(), 60, 100);
  struct Step {
    std::size_t advance;
    float value;
    EnvelopeStage stage;
  };
  // Each advance counts from the row before. The delay ends at 0.5 s, so at 0.75 s a quarter of
  // the attack has passed. The decay starts at 1.75 s, and half a second into it the value is
  // exp(-2.3065), about 0.1. The sustain of 400 centibels is 40 dB, a factor of 0.01.
  std::vector<Step> steps = {
      {250, 0.0f, EnvelopeStage::Delay},           // 0.25 s
      {500, 0.25f, EnvelopeStage::Attack},         // 0.75 s
      {850, 1.0f, EnvelopeStage::Hold},            // 1.6 s: hold runs 1.5 to 1.75
      {100, 1.0f, EnvelopeStage::Hold},
      {550, static_cast<float>(std::exp(-9.226 * 0.5 / 2)), EnvelopeStage::Decay},  // 2.25 s
      {10000, 0.01f, EnvelopeStage::Decay},        // held at the sustain level
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(env.process(s.advance));
    EXPECT_NEAR(env.value(), s.value, 1e-4);
    EXPECT_EQ(env.stage(), s.stage);
  }
  // Release takes over from the current value, here 0.01. Processing zero frames must not end the
  // envelope, while 10 frames are the whole shortened release.
  env.release();
  EXPECT_TRUE(env.process(0));
  // Release of -8000 time cents is below 0.01 s and is taken as 0.01 s.
  EXPECT_FALSE(env.process(10));
}

// A sustain of 100 dB is a level of 0.00001, which the envelope never reaches: it reports its end
// once the decay has fallen to 0.001. The natural logarithm of 1000 is 6.9077554, so that takes
// about 0.749 s of a decay of 1 s.
TEST(Envelopes, SustainBelowAudibleEndsDuringDecay) {
  PairFixture f({{34, -12000}, {35, -12000}, {36, 0}, {37, 1000}});
  VolumeEnvelope env(1000);
  region_ex::start_volume_envelope(env, f.pair(), 60, 100);
  // Counts the frames for which the envelope was still alive. The tolerance of 3 ms covers the
  // delay, attack and hold, about 1 ms each.
  std::size_t t = 0;
  while (env.process(1)) ++t;
  EXPECT_NEAR(static_cast<double>(t) / 1000, 6.9077554 / 9.226, 0.003);  // about 0.75 of the decay
}

// Key scaling counts from key 60: twelve keys above it at 100 time cents per key take off 1200,
// which turns the decay of 2 s into 1 s. At half a second the value is then about 0.0099.
TEST(Envelopes, KeyScalingAndVelocityAttack) {
  // Key 72 with keynum-to-decay 100 halves the decay: the value at 1 s shows the slope.
  PairFixture f({{34, -12000}, {35, -12000}, {36, 1200}, {37, 1440}, {40, 100}, {26, 1200}, {28, 1200}});
  VolumeEnvelope env(1000);
  region_ex::start_volume_envelope(env, f.pair(72, 100), 72, 100);
  env.process(500);
  EXPECT_NEAR(env.value(), std::exp(-9.226 * 0.5 / 1.0), 5e-4);  // unscaled it would be 0.0996
  // Modulation attack 2 s scaled by (145 - 127) / 144 = 0.125: 0.25 s at velocity 127.
  ModulationEnvelope fast(1000), slow(1000);
  // At velocity 1 the factor is (145 - 1) / 144 = 1, so the attack keeps its 2 s. Both envelopes
  // are read at half their attack, after 125 and after 1000 frames.
  region_ex::start_modulation_envelope(fast, f.pair(), 60, 127);
  region_ex::start_modulation_envelope(slow, f.pair(), 60, 1);
  fast.process(125);
  slow.process(1000);
  // (The default delay of -12000 time cents is about 1 ms.)
  EXPECT_NEAR(fast.value(), 0.5f, 5e-3);
  EXPECT_NEAR(slow.value(), 0.5f, 5e-3);
  // Keys and velocities from outside 0..127 are taken at the nearest end.
  ModulationEnvelope wild(1000);
  region_ex::start_modulation_envelope(wild, f.pair(), 60, 5000);
  wild.process(125);
  EXPECT_NEAR(wild.value(), 0.5f, 5e-3);
}

// A sustain generator of 0 keeps the modulation envelope at full level through its decay, so the
// release starts from exactly 1.
TEST(Envelopes, ModulationReleaseIsLinearAndNotStretched) {
  PairFixture f({{26, -12000}, {27, -12000}, {28, 1200}, {29, 0}, {30, -1200}});
  ModulationEnvelope env(1000);
  region_ex::start_modulation_envelope(env, f.pair(), 60, 100);
  // Ten frames carry it past the delay, attack and hold of about 1 ms each. Releasing earlier
  // would start from a lower value.
  env.process(10);
  env.release();  // from 1.0 to 0 over 0.5 s
  env.process(250);
  EXPECT_NEAR(env.value(), 0.5f, 1e-3);
  EXPECT_FALSE(env.process(250));
}

// With pitch 60 on root key 60 and equal sample rates, the oscillator moves one point per frame,
// so output can be compared with the data directly. The sample covers points 2 to 19 and its loop
// points 10 to 13.
TEST(Oscillator, PlaysLoopsAndStops) {
  std::vector<std::int16_t> data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int16_t>(i * 100);
  auto settings = [](Oscillator::LoopMode mode) {
    return Oscillator::Settings{2, 20, 10, 14, 60, 0.0f, 1.0f, 48000, mode};
  };
  std::vector<float> block(8);
  Oscillator once(48000);
  once.start(settings(Oscillator::LoopMode::NoLoop), data.size());
  ASSERT_TRUE(once.process(data, block, 60.0f));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(block[i], data[2 + i] / 32768.0f);
  ASSERT_TRUE(once.process(data, block, 60.0f));
  // The sample has 18 points, so two blocks of 8 leave two for the third. The block in which the
  // data runs out still counts as playing, and the call after it reports the end.
  ASSERT_TRUE(once.process(data, block, 60.0f));  // points 18, 19, then zeros
  EXPECT_FLOAT_EQ(block[1], data[19] / 32768.0f);
  EXPECT_EQ(block[2], 0.0f);
  EXPECT_FALSE(once.process(data, block, 60.0f));

  for (auto mode : {Oscillator::LoopMode::Continuous, Oscillator::LoopMode::LoopUntilNoteOff}) {
    Oscillator looped(48000);
    looped.start(settings(mode), data.size());
    // Eighty frames are far more than the 18 points, so both modes must have been looping by now.
    // After the release one of them leaves the loop and runs out at point 20, while the other
    // loops on.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(looped.process(data, block, 60.0f));
    looped.release();
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) ended = !looped.process(data, block, 60.0f);
    EXPECT_EQ(ended, mode == Oscillator::LoopMode::LoopUntilNoteOff);
  }
  // Loop end equal to loop start plays once.
  Oscillator flat(48000);
  auto s = settings(Oscillator::LoopMode::Continuous);
  // A loop without length could never move forward, so even the continuous mode has to fall back
  // to playing through once.
  s.loop_end = s.loop_start;
  flat.start(s, data.size());
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) ended = !flat.process(data, block, 60.0f);
  EXPECT_TRUE(ended);
}

// Every point has the same value, so interpolation inside the data returns exactly that value, and
// a read from elsewhere would very likely show. The rates alone, 192000 against 16000, already
// give 12 points per frame.
TEST(Oscillator, ExtremePitchesStayInsideTheData) {
  std::vector<std::int16_t> data(40, 1000);
  std::vector<float> block(64);
  for (float pitch : {60.0f, 200.0f, 10000.0f, 1e30f, -1e30f, std::nanf("")}) {
    Oscillator looped(16000);
    looped.start({2, 20, 10, 14, 0, 100.0f, 1.0f, 192000, Oscillator::LoopMode::Continuous}, data.size());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(looped.process(data, block, pitch)) << pitch;
    for (const float sample : block) EXPECT_EQ(sample, 1000 / 32768.0f) << pitch;
    Oscillator once(16000);
    once.start({2, 20, 10, 14, 0, 100.0f, 1.0f, 192000, Oscillator::LoopMode::NoLoop}, data.size());
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
      // The marker -1 is neither the sample's value nor silence, so a frame the oscillator failed
      // to write is noticed.
      std::ranges::fill(block, -1.0f);
      ended = !once.process(data, block, pitch);
      if (ended) break;
      for (const float sample : block) EXPECT_TRUE(sample == 1000 / 32768.0f || sample == 0.0f) << pitch;
    }
    // Any step runs off the sample's end; a pitch too low for a step, or none, holds the first point.
    EXPECT_EQ(ended, pitch > 0.0f) << pitch;
  }
}

// A cutoff of 20000 Hz is above half the rate of 32000, so the filter turns itself off and must
// pass the block through unchanged. It still has to remember the last samples, or switching on
// again would start from stale history.
TEST(Filter, SwitchesOffNearNyquistAndKeepsTracking) {
  BiQuadFilter filter(32000);
  filter.set_low_pass_filter(20000.0f, 1.0f);
  EXPECT_FALSE(filter.active());
  std::vector<float> block{0.1f, 0.2f, 0.3f, 0.4f};
  filter.process(block);
  EXPECT_EQ(block, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  filter.set_low_pass_filter(1000.0f, 1.0f);
  ASSERT_TRUE(filter.active());
  // The constant equals the last sample of the block before, so the input has no step where
  // filtering resumes.
  std::vector<float> constant(2000, 0.4f);
  filter.process(constant);
  EXPECT_NEAR(constant.back(), 0.4f, 1e-4);  // unit gain at DC, continuing from the tracked state
}

// Filters run side by side must give exactly the samples each gives alone, for any number of
// lanes and for blocks that are not a whole number of four-sample groups.
TEST(Filter, SideBySideMatchesOneByOne) {
  for (std::size_t count = 1; count <= 4; ++count) {
    // 64 is made of whole groups of four, 37 leaves one sample over and 3 never fills a group.
    for (std::size_t n : {64u, 37u, 3u}) {
      std::vector<BiQuadFilter> alone, together;
      std::vector<std::vector<float>> expected, blocks;
      for (std::size_t i = 0; i < count; ++i) {
        BiQuadFilter f(48000);
        // Each lane gets its own cutoff, resonance and input frequency, so coefficients or states
        // swapped between lanes would change the result.
        f.set_low_pass_filter(300.0f + 1700.0f * static_cast<float>(i), 1.0f + static_cast<float>(i));
        std::vector<float> block(n);
        for (std::size_t t = 0; t < n; ++t) block[t] = std::sin(0.3f * static_cast<float>(t * (i + 1)));
        alone.push_back(f);
        together.push_back(f);
        expected.push_back(block);
        blocks.push_back(block);
      }
      for (int pass = 0; pass < 2; ++pass) {  // the second pass continues from the kept state
        std::vector<BiQuadFilter*> filters;
        std::vector<float*> data;
        for (std::size_t i = 0; i < count; ++i) {
          alone[i].process(expected[i]);
          filters.push_back(&together[i]);
          data.push_back(blocks[i].data());
        }
        BiQuadFilter::process_side_by_side(filters, data, n);
        // Compared without tolerance: the joint version has to do the same arithmetic in the same
        // order as the single one.
        EXPECT_EQ(blocks, expected) << count << " filters, " << n << " samples, pass " << pass;
      }
    }
  }
}

// The two floats are the expected results: the gain of the started note in decibels and the filter
// resonance as a factor.
struct VoiceCase {
  const char* what;
  std::vector<std::pair<std::uint16_t, std::int16_t>> generators;
  std::vector<testing::ModPlan> modulators;
  int velocity;
  float gain_db, resonance;
};

// An attenuation generator counts at 0.4 of its size, so 100 centibels lower the note by 4 dB,
// while the same amount from a modulator counts in full. A filter Q of 10 dB costs half of that in
// gain and gives a resonance of 10 to the power 0.5, about 3.16.
TEST(Voices, NoteGainAndResonance) {
  std::vector<VoiceCase> cases = {
      {"velocity 127", {}, {}, 127, 0.0f, 1.0f},
      // The default velocity-to-attenuation modulator: 960 cB times the concave curve of 63/127.
      {"velocity 64", {}, {}, 64, -96.0f * -(5.0f / 12) * std::log10(64.0f / 127), 1.0f},
      {"attenuation 100 cB lowers 4 dB", {{48, 100}}, {}, 127, -4.0f, 1.0f},
      {"modulated attenuation lowers the full 10 dB", {}, {{0, 48, 100, 0, 0}}, 127, -10.0f, 1.0f},
      {"a modulator lowering attenuation is ignored", {}, {{0, 48, -100, 0, 0}}, 127, 0.0f, 1.0f},
      {"Q 100 cB", {{9, 100}}, {}, 127, -5.0f, std::pow(10.0f, 0.5f)},
      {"negative Q is taken as 0", {{9, -200}}, {}, 127, 0.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairFixture f(c.generators, c.modulators);
    Voice voice(64, 48000);
    voice.start(f.pair(60, c.velocity), 0, 60, c.velocity, f.bank.wave_data().size());
    // The gain is fixed at the start of the note, so no block has to be processed before it is
    // read.
    EXPECT_NEAR(20 * std::log10(voice.note_gain()), c.gain_db, 0.01);
    EXPECT_NEAR(voice.resonance(), c.resonance, 1e-4);
  }
}

// Channel pan and instrument pan add up. Full right on both would be +100 percent and must be held
// at +50, the right edge. Centre gives 0.7071 on each side, which keeps the power constant.
TEST(Voices, PanSendsAndMovingCutoff) {
  struct Case {
    int channel_pan;
    int instrument_pan;
    float left, right;  // share of the mix gain
  };
  std::vector<Case> pans = {{0, 0, 1.0f, 0.0f}, {16383, 500, 0.0f, 1.0f}, {8192, 0, 0.7071f, 0.7071f}};
  for (const auto& c : pans) {
    PairFixture f({{17, static_cast<std::int16_t>(c.instrument_pan)}, {16, 500}, {54, 1}});
    std::array<Channel, 16> channels{Channel(0), Channel(1), Channel(2),  Channel(3),  Channel(4),  Channel(5),
                                     Channel(6), Channel(7), Channel(8),  Channel(9),  Channel(10), Channel(11),
                                     Channel(12), Channel(13), Channel(14), Channel(15)};
    channels[0].set_pan_coarse(c.channel_pan >> 7);
    channels[0].set_pan_fine(c.channel_pan & 0x7F);
    channels[0].set_reverb_send(127);
    Voice voice(64, 48000);
    voice.start(f.pair(), 0, 60, 127, f.bank.wave_data().size());
    ASSERT_TRUE(voice.process(f.bank.wave_data(), channels));
    // Dividing by the length of the left and right pair removes the note's loudness, so only the
    // pan position is compared.
    float total = std::hypot(voice.current_mix_gain_left(), voice.current_mix_gain_right());
    EXPECT_NEAR(voice.current_mix_gain_left() / total, c.left, 1e-3) << c.channel_pan;
    EXPECT_NEAR(voice.current_mix_gain_right() / total, c.right, 1e-3) << c.channel_pan;
    EXPECT_EQ(voice.current_reverb_send(), 1.0f);  // 0.5 + 127/127, clamped
    EXPECT_EQ(voice.previous_reverb_send(), 1.0f);  // the first block sets both
  }
  // Cutoff 500 Hz whose modulation envelope (held at 1) asks for 4000 Hz: doubling per block.
  PairFixture f({{8, static_cast<std::int16_t>(std::lround(1200 * std::log2(500 / 8.176)))},
                 {11, 3600}, {26, -12000}, {27, 8000}, {54, 1}},
                {{0x0102, 8, 0, 0, 0}});  // cancels the velocity-to-cutoff default
  std::array<Channel, 16> channels{Channel(0), Channel(1), Channel(2),  Channel(3),  Channel(4),  Channel(5),
                                   Channel(6), Channel(7), Channel(8),  Channel(9),  Channel(10), Channel(11),
                                   Channel(12), Channel(13), Channel(14), Channel(15)};
  // The target is 3600 cents, three octaves, above 500 Hz. The cutoff may at most double from one
  // block to the next, so it passes 1000 and 2000 before it stays at 4000. A hold of 8000 time
  // cents lasts over 100 s and keeps the envelope at the top meanwhile.
  Voice voice(64, 48000);
  voice.start(f.pair(), 0, 60, 127, f.bank.wave_data().size());
  for (float expected : {1000.0f, 2000.0f, 4000.0f, 4000.0f}) {
    voice.process(f.bank.wave_data(), channels);
    EXPECT_NEAR(voice.smoothed_cutoff(), expected, 2.0f);
  }
}

// A block of 50 frames at 1000 Hz is 0.05 s, so the delay is over after two blocks and a full
// cycle takes twenty more.
TEST(Lfos, TriangleAfterTheDelay) {
  Lfo lfo(1000, 50);
  lfo.start(0.1, 1.0);  // 1 Hz after 0.1 s
  // After block 4 the wave is 0.1 s into its cycle and has climbed 4 * 0.1 = 0.4. The peak follows
  // at block 7, a quarter cycle in, the zero at 12 and the trough at 17.
  std::vector<std::pair<int, float>> points = {{1, 0.0f}, {2, 0.0f}, {4, 0.4f}, {7, 1.0f}, {12, 0.0f}, {17, -1.0f}, {22, 0.0f}};
  int block = 0;
  for (auto [at, value] : points) {
    while (block < at) {
      lfo.process();
      ++block;
    }
    EXPECT_NEAR(lfo.value(), value, 1e-5) << at;
  }
  Lfo off(1000, 50);
  // At 0.0005 Hz one block would already give about 0.0001, so an exact 0 shows that so slow an
  // oscillator is left off.
  off.start(0.0, 0.0005);
  off.process();
  EXPECT_EQ(off.value(), 0.0f);
}

TEST(Effects, ReverbTuningsAndImpulse) {
  struct Case {
    int rate;
    std::size_t comb_left, comb_right, all_pass_left_last, all_pass_right_last;
  };
  // The delay lengths are set for 44100 Hz and scaled with the rate, rounded to the nearest
  // sample: 1116 * 48000 / 44100 is 1214.7, so 1215, and at 22050 the half in 569.5 goes up to
  // 570.
  std::vector<Case> cases = {{44100, 1116, 1139, 225, 248}, {22050, 558, 570, 113, 124}, {48000, 1215, 1240, 245, 270}};
  for (const auto& c : cases) {
    Reverb reverb(c.rate);
    EXPECT_EQ(reverb.combs_left()[0].length(), c.comb_left);
    EXPECT_EQ(reverb.combs_right()[0].length(), c.comb_right);
    EXPECT_EQ(reverb.all_passes_left()[3].length(), c.all_pass_left_last);
    EXPECT_EQ(reverb.all_passes_right()[3].length(), c.all_pass_right_last);
  }
  Reverb reverb(44100);
  std::vector<float> input(64, 0.0f), left(64), right(64);
  std::vector<float> all_left, all_right;
  // A single impulse in the first block shows the delays directly. Twenty blocks are 1280 samples,
  // enough for the first echo on both sides, which comes at the length of each side's first comb.
  input[0] = 1.0f;
  for (int block = 0; block < 20; ++block) {
    reverb.process(input, left, right);
    input[0] = 0.0f;
    all_left.insert(all_left.end(), left.begin(), left.end());
    all_right.insert(all_right.end(), right.begin(), right.end());
  }
  auto first = [](const std::vector<float>& x) {
    return static_cast<std::size_t>(std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; }) - x.begin());
  };
  EXPECT_EQ(first(all_left), 1116u);
  EXPECT_EQ(first(all_right), 1139u);
  EXPECT_FLOAT_EQ(all_left[1116], 1.0f);
  EXPECT_FLOAT_EQ(all_right[1139], 1.0f);
  // Without input the tail decays to exact zeros.
  std::fill(input.begin(), input.end(), 0.0f);
  // These 22500 blocks are about 33 s at 44100 Hz. The tail has to reach exact zero, so feedback
  // must not keep tiny values circulating.
  for (int block = 0; block < 48000 * 30 / 64; ++block) reverb.process(input, left, right);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.0f; }));
}

// Combs run together add exactly what comb after comb adds, across their buffers' wraps.
TEST(Effects, CombsTogetherMatchCombAfterComb) {
  // The lengths all differ, so the buffers wrap at different places inside a block, and one is
  // exactly a block long. Over 640 samples even the longest, 129, wraps four times.
  const std::vector<std::size_t> lengths{70, 101, 64, 90, 129, 77};
  std::vector<CombFilter> together, alone;
  for (std::size_t length : lengths) {
    together.emplace_back(length);
    alone.emplace_back(length);
  }
  std::vector<float> input(64);
  for (int block = 0; block < 10; ++block) {
    for (std::size_t t = 0; t < input.size(); ++t) input[t] = std::sin(0.1f * static_cast<float>(t + 64 * block));
    // The outputs start at 0.25 and not at 0, because a comb adds to what is already there.
    // Rounding depends on the order of additions, so an exact match also requires the combs to be
    // added in list order.
    std::vector<float> expected(64, 0.25f), out(64, 0.25f);
    for (auto& comb : alone) comb.process(input, expected);
    CombFilter::process_all(together, input, out);
    ASSERT_EQ(out, expected) << block;
  }
}

// The longest delay is 0.002 + 0.0019 = 0.0039 s, or 187.2 samples, which the line of 189 has room
// for. The table holds one cycle of the modulation: 48000 / 0.4 = 120000 entries.
TEST(Effects, ChorusDelaysAndStartsSilent) {
  Chorus chorus(48000, 0.002, 0.0019, 0.4);
  EXPECT_EQ(chorus.line_length(), 189u);
  EXPECT_EQ(chorus.table_length(), 120000u);
  std::vector<float> in(64, 0.5f), out_left(64), out_right(64);
  chorus.process(in, in, out_left, out_right);
  EXPECT_EQ(out_left[0], 0.0f);
  EXPECT_EQ(out_right[0], 0.0f);
  // The left delay starts at 0.002 s = 96 samples: a step input shows after it.
  std::vector<float> all;
  all.insert(all.end(), out_left.begin(), out_left.end());
  for (int b = 0; b < 2; ++b) {
    chorus.process(in, in, out_left, out_right);
    all.insert(all.end(), out_left.begin(), out_left.end());
  }
  // The delay keeps moving while the step travels through it, so the check skips the edge itself
  // and reads silence just before it and the full 0.5 a few samples after.
  EXPECT_EQ(all[95], 0.0f);
  EXPECT_NEAR(all[100], 0.5f, 1e-6);
  // A chorus that has never had input must give exact zeros, which also means that its delay lines
  // start out cleared.
  Chorus quiet(48000, 0.002, 0.0019, 0.4);
  std::vector<float> zero(64, 0.0f);
  for (int b = 0; b < 10; ++b) quiet.process(zero, zero, out_left, out_right);
  EXPECT_TRUE(std::all_of(out_left.begin(), out_left.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
}  // namespace timbrel
