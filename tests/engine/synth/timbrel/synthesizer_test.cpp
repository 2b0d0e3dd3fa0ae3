/*
 * Checks the synthesizer through its public calls: MIDI events go in, rendered samples and the
 * list of active voices come out. A test plans a bank in memory or takes the General MIDI one,
 * creates a synthesizer on it, sends events and renders. Order matters, because a note on claims
 * its voice at once, while the move to the released state comes when a later block is processed.
 * Stop events are therefore followed by at least one rendered block before their effect is read. A
 * synthesizer keeps its state between calls, so sound comparisons use a separate instance for each
 * side.
 */
#include "engine/synth/timbrel/synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "tests/engine/synth/timbrel/sf2_builder.h"
#include "tests/engine/synth/timbrel/signal_measures.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/general_midi_bank.h"

namespace timbrel {
namespace {

using testing::minimal_bank;
using testing::BankPlan;

// Goes through the bank's byte form, so the tests exercise the reader too. The shared pointer to
// const lets several synthesizers play from one bank, as the table tests do.
std::shared_ptr<const SoundFont> load(const BankPlan& plan) {
  auto bank = SoundFont::create(plan.bytes());
  EXPECT_TRUE(bank) << bank.error().message;
  return std::make_shared<const SoundFont>(std::move(*bank));
}


// A looped sine of period 100 samples at 48 kHz (480 Hz at root key 60) with instant envelopes.
BankPlan sine_bank(std::vector<std::pair<std::uint16_t, std::int16_t>> generators = {}) {
  auto plan = minimal_bank();
  // The loop from 1000 to 2000 is ten whole periods of 100 points, so its end joins its start
  // without a jump and the pitch stays exact in long renders. The points run on to 2100, past the
  // sample's end at 2050.
  std::vector<std::int16_t> points(2100);
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i] = static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 100.0)));
  plan.sample_bytes = testing::sample_bytes(points);
  plan.samples[0] = {.name = "sine", .start = 0, .end = 2050, .loop_start = 1000, .loop_end = 2000, .rate = 48000};
  // Generator 54 at 1 loops the sample without end. Generator 53 names the sample and has to close
  // an instrument zone in the SF2 format, so the caller's generators stay in front of it.
  generators.push_back({54, 1});
  generators.push_back({53, 0});
  plan.instruments[0].zones = {{generators, {}}};
  return plan;
}

// The first three settings are sample rate, block size and maximum polyphony. With the default
// block of 64 frames, renders in multiples of 64 stop exactly on a block boundary.
std::unique_ptr<Synthesizer> make(std::shared_ptr<const SoundFont> bank, SynthesizerConfig config = {48000, 64, 32, false}) {
  auto synth = Synthesizer::create(std::move(bank), config);
  EXPECT_TRUE(synth);
  return std::move(*synth);
}

// Renders the next stretch of the stream into new buffers, so a second call continues where the
// first one stopped.
std::vector<float> render(Synthesizer& synth, std::size_t frames, std::vector<float>* right_out = nullptr) {
  std::vector<float> left(frames), right(frames);
  synth.render(left, right);
  if (right_out) *right_out = right;
  return left;
}

// Two rows break two rules at once to pin the order of the checks: rate 15999 with block size 4
// must name the rate, and block size 7 with polyphony 4 must name the block size.
TEST(Synthesizer, SettingsAreCheckedInOrder) {
  struct Case {
    SynthesizerConfig config;
    const char* error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {{15999, 4, 8, false}, "the sample rate must be between 16000 and 192000, but was 15999"},
      {{192001, 64, 8, false}, "the sample rate must be between 16000 and 192000, but was 192001"},
      {{16000, 7, 4, false}, "the block size must be between 8 and 1024, but was 7"},
      {{48000, 1025, 8, false}, "the block size must be between 8 and 1024, but was 1025"},
      {{48000, 64, 7, false}, "the maximum number of polyphony must be between 8 and 256, but was 7"},
      {{48000, 64, 257, false}, "the maximum number of polyphony must be between 8 and 256, but was 257"},
      {{16000, 8, 8, true}, ""},
      {{192000, 1024, 256, true}, ""},
  };
  auto bank = load(minimal_bank());
  for (const auto& c : cases) {
    auto synth = Synthesizer::create(bank, c.config);
    // The two accepted rows sit on the lower and upper limits, so both ends of each range must
    // count as valid.
    if (*c.error == 0) {
      EXPECT_TRUE(synth) << c.config.sample_rate;
    } else {
      ASSERT_FALSE(synth);
      EXPECT_EQ(synth.error().message(), c.error);
    }
  }
}

// Each row changes one influence on pitch. Key 62 is two keys above the root, so at 50 cents per
// key it rises 100 cents, one semitone. An overriding root of 72 puts key 60 an octave too low,
// hence 240 Hz.
TEST(Synthesizer, NotePitchAndOnsetFollowTheNote) {
  struct Case {
    int key;
    std::vector<std::pair<std::uint16_t, std::int16_t>> generators;
    int bend;  // 14-bit pitch bend
    double hz;
  };
  std::vector<Case> cases = {
      {60, {}, 8192, 480.0},
      {72, {}, 8192, 960.0},
      {48, {}, 8192, 240.0},
      {60, {{51, 2}}, 8192, 480.0 * std::exp2(2.0 / 12)},        // coarse tune
      {60, {{52, -50}}, 8192, 480.0 * std::exp2(-0.5 / 12)},     // fine tune
      {62, {{56, 50}}, 8192, 480.0 * std::exp2(1.0 / 12)},       // scale tuning 50 cents per key
      {60, {{58, 72}}, 8192, 240.0},                             // overriding root key
      {60, {}, 16383, 480.0 * std::exp2(2.0 * 8191 / 8192 / 12)}, // bend up, range 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto synth = make(load(sine_bank(c.generators)));
    render(*synth, 100);  // the first note starts 100 frames in
    // The 14-bit bend travels as two 7-bit halves, low half first: 8192 becomes 0 and 64, the
    // centre, and 16383 becomes 127 and 127.
    synth->process_midi_message(0, 0xE0, c.bend & 0x7F, c.bend >> 7);
    synth->note_on(0, c.key, 127);
    auto out = render(*synth, 48000 / 4);
    // Events apply at the next block boundary: 128 frames from the start, 28 into this call;
    // the sine's first point is 0, so sound shows one sample later.
    EXPECT_EQ(testing::onset(out), 29u);
    // The measurement skips the first 4800 frames and allows 0.2 percent, about 3.5 cents, which
    // is far less than the half semitone of the fine-tune row.
    EXPECT_NEAR(testing::fundamental(std::span(out).subspan(4800, 4096), 48000), c.hz, c.hz * 0.002);
  }
}

TEST(Synthesizer, RealBankNoteHasItsPitch) {
  auto synth = make(harmalux::testing::general_midi_bank(), {48000, 64, 64, true});
  synth->note_on(0, 69, 100);  // piano A4
  auto out = render(*synth, 48000 / 2);
  EXPECT_LT(testing::onset(out), 480u);  // within 10 ms; the piano sample opens quietly
  EXPECT_NEAR(testing::fundamental(std::span(out).subspan(4800, 4096), 48000), 440.0, 3.0);
}

// The split of one stream into calls must not be heard: a call may stop inside a block, and the
// next call has to hand out the rest of that block first.
TEST(Synthesizer, RenderHandsOutBlocksInPieces) {
  auto synth = make(load(sine_bank()));
  synth->note_on(0, 60, 127);
  auto whole = [&] {
    auto fresh = make(load(sine_bank()));
    fresh->note_on(0, 60, 127);
    return render(*fresh, 300);
  }();
  std::vector<float> pieces;
  // The sizes add up to 300. The first call ends 36 frames into the second block, and the
  // zero-length call must neither fail nor move the stream.
  for (std::size_t n : {100, 1, 0, 63, 136}) {
    auto part = render(*synth, n);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
  std::vector<float> left(10, 7.0f), right(9, 7.0f);
  // Unequal lengths are refused with a text for the caller, and silently, as on the audio thread.
  ::testing::internal::CaptureStderr();
  const auto refused = synth->render(left, right);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The output buffers for the left and right must be the same length.");
  // A refused call leaves both buffers as they were, and the synthesizer still renders once the
  // lengths agree.
  EXPECT_EQ(left, std::vector<float>(10, 7.0f));
  EXPECT_EQ(right, std::vector<float>(9, 7.0f));
  EXPECT_TRUE(synth->render(std::span(left).first(9), right));
}

// Lookup tries the exact bank and program, then a fallback bank, then a default. "Low" is listed
// after "Default" but has the smaller program, so the choice goes by number and not by position in
// the list.
TEST(Synthesizer, PresetSelectionFallsBack) {
  auto plan = minimal_bank();
  plan.instruments.push_back({"Second", {{{{53, 0}}, {}}}});
  plan.presets = {{"Violin", 40, 0, {{{{41, 0}}, {}}}},
                  {"Kit", 0, 128, {{{{41, 1}}, {}}}},
                  {"Default", 3, 0, {{{{41, 0}}, {}}}},
                  {"Low", 2, 0, {{{{41, 0}}, {}}}},
                  {"Kit again", 0, 128, {{{{41, 1}}, {}}}}};
  struct Case {
    int channel, bank, program;
    const char* preset;
  };
  std::vector<Case> cases = {
      {0, 0, 40, "Violin"},
      {0, 3, 40, "Violin"},       // missing bank falls back to bank 0
      {0, 3, 41, "Low"},          // then to the default: the smallest id (bank 0, program 2)
      {9, 5, 7, "Kit again"},     // drums: bank 133 then bank 128 program 0, the later of two
      {9, 0, 0, "Kit again"},
  };
  for (const auto& c : cases) {
    auto synth = make(load(plan));
    synth->process_midi_message(c.channel, 0xB0, 0, c.bank);
    synth->process_midi_message(c.channel, 0xC0, c.program, 0);
    EXPECT_EQ(synth->preset_for(c.channel).name, c.preset) << c.channel << " " << c.bank << " " << c.program;
  }
  auto synth = make(load(plan));
  // On the percussion channel the selected bank is raised by 128, so 5 is kept as 133 although the
  // bank has no such preset. The fallback belongs to the lookup and leaves the channel's number
  // alone.
  synth->process_midi_message(9, 0xB0, 0, 5);
  EXPECT_EQ(synth->channels()[9].bank_number(), 133);
}

// Channels run from 0 to 15, so 16 and -1 are dropped. The command must come without a channel in
// its low four bits, which is why 0x91 is no note on here.
TEST(Synthesizer, IgnoredMessagesStartNothing) {
  auto synth = make(load(sine_bank()));
  synth->note_on(16, 60, 100);
  synth->note_on(-1, 60, 100);
  synth->process_midi_message(0, 0x91, 60, 100);
  synth->process_midi_message(0, 0xA0, 60, 100);
  render(*synth, 64);
  EXPECT_TRUE(synth->voices().get_active_voices().empty());
}

// Project notes arrive as bytes up to 255: out-of-range keys and velocities play as their nearest
// MIDI value, through both entries, and a note off finds the note its note on started.
TEST(Synthesizer, KeysAndVelocitiesOutsideMidiPlayAsTheNearestMidiValue) {
  struct Case {
    int key, velocity;
    int heard_key, heard_velocity;
  };
  const std::vector<Case> cases = {
      {60, 128, 60, 127}, {60, 255, 60, 127}, {60, 100000, 60, 127},
      {200, 100, 127, 100}, {-5, 100, 0, 100}, {300, 300, 127, 127},
  };
  using Play = std::function<void(Synthesizer&, int key, int velocity)>;
  const std::vector<std::pair<const char*, Play>> entries = {
      {"note on", [](Synthesizer& s, int key, int velocity) { s.note_on(0, key, velocity); }},
      {"message", [](Synthesizer& s, int key, int velocity) { s.process_midi_message(0, 0x90, key, velocity); }},
  };
  auto bank = harmalux::testing::general_midi_bank();
  const SynthesizerConfig config{48000, 64, 64, true};
  auto strings = [&] {  // an ensemble whose regions reach from key 0 to key 127
    auto synth = make(bank, config);
    synth->process_midi_message(0, 0xC0, 48, 0);
    return synth;
  };
  for (const auto& c : cases) {
    // The reference plays the clamped key and velocity directly. Equal samples then show that
    // nothing further down still sees the raw values.
    auto expected = strings();
    expected->note_on(0, c.heard_key, c.heard_velocity);
    const auto reference = render(*expected, 4800);
    ASSERT_FALSE(expected->voices().get_active_voices().empty()) << c.heard_key;
    for (const auto& [entry, play] : entries) {
      SCOPED_TRACE(::testing::Message() << entry << " key " << c.key << " velocity " << c.velocity);
      auto synth = strings();
      play(*synth, c.key, c.velocity);
      EXPECT_EQ(render(*synth, 4800), reference);
      const auto active = synth->voices().get_active_voices();
      ASSERT_FALSE(active.empty());
      EXPECT_EQ(active[0].key(), c.heard_key);
      EXPECT_EQ(active[0].velocity(), c.heard_velocity);
      // The note off is sent with the raw key: 200 has to be clamped to 127 here as well, or the
      // voice started at key 127 would go on playing.
      synth->note_off(0, c.key);
      render(*synth, 64);
      for (const auto& voice : synth->voices().get_active_voices()) EXPECT_NE(voice.state(), Voice::State::Playing);
    }
  }
}

// Each row stops the same note in another way. Some ways let it fade through its release, others
// remove the voice within the next block.
TEST(Synthesizer, NoteOffVelocityZeroAndControllers) {
  struct Case {
    const char* what;
    std::function<void(Synthesizer&)> stop;
    Voice::State state_after;  // of the voice after one more block
    bool ended;                // voice gone after one more block
  };
  std::vector<Case> cases = {
      {"note off", [](Synthesizer& s) { s.note_off(0, 60); }, Voice::State::Released, false},
      {"velocity 0", [](Synthesizer& s) { s.note_on(0, 60, 0); }, Voice::State::Released, false},
      {"all notes off (123)", [](Synthesizer& s) { s.process_midi_message(0, 0xB0, 123, 0); }, Voice::State::Released, false},
      {"all sound off (120)", [](Synthesizer& s) { s.process_midi_message(0, 0xB0, 120, 0); }, Voice::State::Playing, true},
      {"hold pedal then note off",
       [](Synthesizer& s) {
         s.process_midi_message(0, 0xB0, 64, 64);
         s.note_off(0, 60);
       },
       Voice::State::ReleaseRequested, false},
      {"immediate all off", [](Synthesizer& s) { s.note_off_all(true); }, Voice::State::Playing, true},
      {"other channel's note off", [](Synthesizer& s) { s.note_off(1, 60); }, Voice::State::Playing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Generator 38 at 0 time cents is a release of 1 s, so a voice that merely fades is still
    // listed one block of 64 frames later.
    auto synth = make(load(sine_bank({{38, 0}})));
    synth->note_on(0, 60, 100);
    // Four blocks are 256 samples, past the 96-sample minimum note length, so a note off can take
    // effect in the very next block.
    render(*synth, 64 * 4);
    c.stop(*synth);
    render(*synth, 64);
    auto active = synth->voices().get_active_voices();
    // Stops the test on a mismatch, since the next check reads the first voice and needs the list
    // to have one.
    ASSERT_EQ(active.empty(), c.ended);
    if (!c.ended) {
      EXPECT_EQ(active[0].state(), c.state_after);
    }
  }
}

TEST(Synthesizer, ReleaseWaitsForTheMinimumDurationAndThePedal) {
  auto synth = make(load(sine_bank()), {48000, 8, 8, false});
  synth->note_on(0, 60, 100);
  render(*synth, 8);
  synth->note_off(0, 60);  // 8 samples in: the 96-sample minimum holds the release back
  // One block was rendered before the note off, so these eleven bring the total to 96 samples. The
  // release comes with the block that starts there, not with the one that reaches it.
  for (int block = 1; block < 12; ++block) {
    render(*synth, 8);
    ASSERT_EQ(synth->voices().get_active_voices()[0].state(), Voice::State::ReleaseRequested) << block;
  }
  render(*synth, 8);
  EXPECT_EQ(synth->voices().get_active_voices()[0].state(), Voice::State::Released);

  synth->process_midi_message(1, 0xB0, 64, 127);
  synth->note_on(1, 60, 100);
  // 800 samples are well past the minimum, so from here on the pedal alone holds the release back.
  // The value 63 counts as pedal up, and the waiting release then follows without another note
  // off.
  render(*synth, 800);
  synth->note_off(1, 60);
  render(*synth, 800);
  EXPECT_EQ(synth->voices().get_active_voices().back().state(), Voice::State::ReleaseRequested);
  synth->process_midi_message(1, 0xB0, 64, 63);
  render(*synth, 8);
  EXPECT_EQ(synth->voices().get_active_voices().back().state(), Voice::State::Released);
}

// Generator 57 sets the exclusive class. The second note takes over the first one's voice, so the
// count stays at one. The same class on channel 1 is independent and gets a voice of its own.
TEST(Synthesizer, ExclusiveClassReusesTheChannelsVoice) {
  auto synth = make(load(sine_bank({{57, 3}})));
  synth->note_on(0, 60, 100);
  synth->note_on(0, 62, 100);
  EXPECT_EQ(synth->voices().get_active_voices().size(), 1u);
  EXPECT_EQ(synth->voices().get_active_voices()[0].key(), 62);
  synth->note_on(1, 64, 100);
  EXPECT_EQ(synth->voices().get_active_voices().size(), 2u);
}

TEST(Synthesizer, StealingTakesTheQuietestThenTheOldest) {
  // Attack of 1 s so that attack priorities (3 + level) stay above released ones (level).
  auto synth = make(load(sine_bank({{34, 0}, {38, 1200}})), {48000, 64, 8, false});
  // Eight notes fill all eight voices. They start in the same block, so age cannot tell them
  // apart, and the release of 2 s keeps key 43 in its voice until the ninth note needs one.
  for (int k = 0; k < 8; ++k) synth->note_on(0, 40 + k, 100);
  render(*synth, 64 * 10);
  synth->note_off(0, 43);  // releasing: the lowest priority
  render(*synth, 64 * 10);
  synth->note_on(0, 80, 100);
  std::vector<int> keys;
  for (const auto& v : synth->voices().get_active_voices()) keys.push_back(v.key());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 43), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 80), 1);

  // All equal (in hold at full level): the voice that has sounded longest goes.
  auto even = make(load(sine_bank()), {48000, 64, 8, false});
  // One block between the notes gives each voice another age: when key 80 arrives, key 40 has
  // sounded for eight blocks and key 47 for one.
  for (int k = 0; k < 8; ++k) {
    even->note_on(0, 40 + k, 100);
    render(*even, 64);
  }
  even->note_on(0, 80, 100);
  keys.clear();
  for (const auto& v : even->voices().get_active_voices()) keys.push_back(v.key());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 40), 0);
}

TEST(Synthesizer, NoteHandlingAndRenderingDoNotTouchTheHeap) {
  auto synth = make(harmalux::testing::general_midi_bank(), {48000, 64, 32, true});
  std::vector<float> left(512), right(512);
  // The counting covers what follows, so the synthesizer and the output buffers are created before
  // it.
  harmalux::testing::AudioThreadScope scope;
  for (int round = 0; round < 20; ++round) {
    for (int ch = 0; ch < 16; ++ch) {
      // Programs climb to 19 * 7 + 15 = 148, beyond the MIDI range, so odd program numbers must
      // not allocate either.
      synth->process_midi_message(ch, 0xC0, round * 7 + ch, 0);
      synth->process_midi_message(ch, 0xB0, 1, round);
      synth->process_midi_message(ch, 0xE0, 0, 70);
      synth->note_on(ch, 40 + round + ch, 100);  // more notes than voices: stealing
    }
    synth->render(left, right);
    // Channel 3 started exactly this key in the same round, so the note off finds a match unless
    // its voice was stolen.
    synth->note_off(3, 40 + round + 3);
    synth->process_midi_message(5, 0xB0, 120, 0);
  }
  synth->note_off_all(false);
  synth->render(left, right);
  synth->note_off_all(true);
  EXPECT_EQ(scope.counted().allocations, 0u);
  EXPECT_EQ(scope.counted().frees, 0u);
}

}  // namespace
}  // namespace timbrel
