/*
 * Pins down the preset synthesizer from the outside: raw MIDI bytes or Command values go in, and
 * the tests look at rendered samples and at the voices' stage, level, stamp and cutoff. Small
 * builders make the messages, and with_preset picks a sound before any note, because changing the
 * preset drops the voices. Rendering is what moves envelopes on, so tests render a stretch before
 * they judge a release or a decay. Several tests run two synths through the same events and
 * compare sample bits, which holds only while both get the same events at the same frames.
 */
#include "engine/synth/preset_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/synth/waves.h"
#include "synth_signal.h"
#include "tests/support/alloc_counter.h"

namespace {

using native_engine::synth::Command;
using native_engine::synth::Stage;
using native_engine::synth::Synth;
using Message = std::vector<std::uint8_t>;
using synth_signal::render_mono;
using synth_signal::render_seconds;
using synth_signal::rms;

constexpr float RATE = 48000.0f;

void send(Synth& synth, const std::vector<Message>& messages) {
  for (const Message& m : messages) synth.handle_midi(m);
}

Message on(std::uint8_t key, std::uint8_t velocity = 100) { return {0x90, key, velocity}; }
Message off(std::uint8_t key) { return {0x80, key, 0}; }
Message pedal(std::uint8_t value) { return {0xB0, 64, value}; }
// A bend is a 14-bit value sent low seven bits first. The centre 0x2000 becomes 0x00, 0x40 and the
// top 0x3FFF becomes 0x7F, 0x7F. Larger values would put a set high bit in the last byte.
Message bend(std::uint16_t value) {
  return {0xE0, static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>(value >> 7)};
}

Synth with_preset(std::size_t index, float rate = RATE) {
  Synth synth(rate);
  synth.apply(Command{Command::SetPreset{index}});
  return synth;
}

// On a fresh synth the note lands in voice 0, which is where the envelope test looks for it.
Synth loud_middle_c(std::size_t preset) {
  Synth synth = with_preset(preset);
  synth.note_on(60, 127);
  return synth;
}

TEST(PresetSynth, StartsSilentOnKeysAtDefaultVolume) {
  Synth synth(RATE);
  EXPECT_EQ(synth.preset(), 0u);
  EXPECT_FLOAT_EQ(synth.volume(), 0.8f);
  EXPECT_EQ(synth.active_voices(), 0u);
  const auto out = render_mono(synth, 512);
  EXPECT_TRUE(std::ranges::all_of(out, [](float v) { return v == 0.0f; }));
}

struct PitchCase {
  std::string name;
  float rate;
  std::uint8_t note;
  std::vector<Message> while_sounding;  // sent after the note has rendered a while
  double expected_hz;
};

// The bend range is 200 cents either way, so a full bend down takes 440 Hz to about 392 Hz. The
// centre is 8192 and the highest value 16383, which leaves 8191 of 8192 steps upwards, so a full
// bend up stops just short of 200 cents.
TEST(PresetSynth, RenderedPitchFollowsNoteRateAndBend) {
  const double a4 = 440.0;
  const std::vector<PitchCase> cases{
      {"A4", RATE, 69, {}, a4},
      {"middle C", RATE, 60, {}, 261.6255653},
      {"A5 at 44.1 kHz", 44100.0f, 81, {}, 880.0},
      {"full bend down", RATE, 69, {bend(0x0000)}, a4 * std::exp2(-200.0 / 1200.0)},
      {"full bend up", RATE, 69, {bend(0x3FFF)}, a4 * std::exp2((8191.0 / 8192.0 * 200.0) / 1200.0)},
      {"bend back to centre", RATE, 69, {bend(0x0000), bend(0x2000)}, a4},
      {"bend on another channel", RATE, 69, {{0xE7, 0x00, 0x00}}, a4 * std::exp2(-200.0 / 1200.0)},
  };
  for (const PitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Synth synth(RATE);
    // The rate goes in before the note, because setting it resets the voices.
    synth.set_rate(c.rate);
    synth.note_on(c.note, 100);
    // The note is already sounding when the bend arrives, so the measured pitch shows that a bend
    // reaches running voices and not just new ones.
    render_seconds(synth, 0.05, c.rate);
    send(synth, c.while_sounding);
    const auto out = render_seconds(synth, 0.25, c.rate);
    EXPECT_NEAR(synth_signal::cents(synth_signal::pitch_hz(out, c.rate), c.expected_hz), 0.0, 3.0);
  }
}

TEST(PresetSynth, BendValuesSpanTheRange) {
  // The value's distance from 8192 scales to 200 cents: 0x1000 is 4096, and (4096 - 8192) / 8192 *
  // 200 gives -100.
  const std::vector<std::pair<std::uint16_t, float>> cases{
      {0x2000, 0.0f}, {0x0000, -200.0f}, {0x3FFF, 8191.0f / 8192.0f * 200.0f}, {0x1000, -100.0f}};
  for (const auto& [value, cents] : cases) {
    Synth synth(RATE);
    synth.handle_midi(bend(value));
    EXPECT_FLOAT_EQ(synth.bend(), cents) << value;
  }
}

struct StealCase {
  std::string name;
  std::vector<Message> before;  // after every voice sounds, voice i with key 30 + i
  std::uint8_t note;
  std::size_t expected_voice;
};

// With no voice free, a new note takes a voice of the same key first, then the oldest released
// one, then the oldest one held by the pedal, and last the oldest of all. Age is the stamp, so a
// slot that was restarted counts as new.
TEST(PresetSynth, FullSynthStealsByItsOrderedRules) {
  const std::vector<StealCase> cases{
      {"oldest voice when all sound", {}, 100, 0},
      {"voice of the same key", {}, 40, 10},
      {"same key even before an older released voice", {off(33), off(45)}, 45, 15},
      // Voice 0 restarted is the newest; among released voices the stamp decides, not the slot.
      {"oldest released voice", {on(100), off(100), off(33)}, 101, 3},
      {"released before an older held voice", {off(50), pedal(127), off(31)}, 101, 20},
      {"oldest held voice", {on(100), pedal(127), off(100), off(36)}, 101, 6},
  };
  for (const StealCase& c : cases) {
    SCOPED_TRACE(c.name);
    Synth synth(RATE);
    for (std::uint8_t i = 0; i < Synth::VOICE_COUNT; ++i) synth.note_on(static_cast<std::uint8_t>(30 + i), 100);
    // This moves the envelopes off zero, so the level of 0 expected later shows that the stolen
    // voice really restarted.
    render_mono(synth, 64);
    send(synth, c.before);
    // This must be a copy taken before the new note, while "after" below refers to the live
    // voices. With two references the comparison would check the voices against themselves.
    const auto before = synth.voices();
    synth.note_on(c.note, 90);
    const auto& after = synth.voices();
    EXPECT_EQ(synth.active_voices(), Synth::VOICE_COUNT);
    for (std::size_t i = 0; i < Synth::VOICE_COUNT; ++i) {
      if (i == c.expected_voice) continue;
      EXPECT_EQ(after[i].key, before[i].key) << "voice " << i;
      EXPECT_EQ(after[i].stamp, before[i].stamp) << "voice " << i;
    }
    const auto& taken = after[c.expected_voice];
    EXPECT_EQ(taken.key, c.note);
    EXPECT_EQ(taken.stage, Stage::Attack);
    EXPECT_FALSE(taken.held);
    EXPECT_EQ(taken.level, 0.0f);
    // The new stamp must exceed the largest one in use, or the next steal would misjudge which
    // voice is oldest.
    EXPECT_GT(taken.stamp, std::ranges::max(before, {}, &native_engine::synth::Voice::stamp).stamp);
  }
}

// The same-key rule applies when the synth is full. Here the first strike keeps fading in voice 0
// while the second starts in voice 1.
TEST(PresetSynth, RestruckKeyTakesASecondVoiceWhileFreeOnesRemain) {
  Synth synth(RATE);
  send(synth, {on(60), off(60), on(60)});
  EXPECT_EQ(synth.active_voices(), 2u);
  EXPECT_EQ(synth.voices()[0].stage, Stage::Release);
  EXPECT_EQ(synth.voices()[1].stage, Stage::Attack);
}

struct HoldCase {
  std::string name;
  std::vector<Message> messages;
  std::size_t sounding_after_a_while;  // "keys" releases in about half a second
};

// Each case sends its messages at once, then renders 1.5 seconds, far past the release time, so a
// voice still active afterwards is one that something keeps alive.
TEST(PresetSynth, NoteOffPedalAndControllersDecideWhatKeepsSounding) {
  const std::vector<HoldCase> cases{
      {"note-off releases", {on(60), off(60)}, 0},
      {"note-on with velocity 0 releases", {on(60), {0x90, 60, 0}}, 0},
      {"two-byte note-on counts as velocity 0", {on(60), {0x90, 60}}, 0},
      {"one byte does nothing", {on(60), {0x80}}, 1},
      {"channel bits are ignored", {{0x95, 60, 100}, {0x8A, 60, 0}}, 0},
      {"pedal holds a released key", {pedal(127), on(60), off(60)}, 1},
      {"pedal going up releases it", {pedal(127), on(60), off(60), pedal(0)}, 0},
      {"pressing the pedal releases nothing", {on(60), pedal(64)}, 1},
      {"63 is pedal up", {pedal(63), on(60), off(60)}, 0},
      {"pedal up spares keys still down", {pedal(127), on(60), on(64), off(60), pedal(0)}, 1},
      {"all sound off cuts at once", {pedal(127), on(60), {0xB0, 120, 0}}, 0},
      {"all notes off cuts and lifts the pedal", {pedal(127), on(60), {0xB0, 123, 0}, on(62), off(62)}, 0},
      {"other messages are ignored",
       {on(60), {0xB0, 7, 0}, {0xC0, 5}, {0xD0, 100}, {0xA0, 60, 0}, {0xF0, 0x7E, 0x7F}, {0x3C, 0x40, 0x00}},
       1},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Synth synth(RATE);
    send(synth, c.messages);
    render_seconds(synth, 1.5, RATE);
    EXPECT_EQ(synth.active_voices(), c.sounding_after_a_while);
    const double level = rms(render_mono(synth, 1024));
    if (c.sounding_after_a_while == 0) {
      // A finished voice adds nothing at all, so the silence is exact and not merely quiet.
      EXPECT_EQ(level, 0.0);
    } else {
      EXPECT_GT(level, 1e-3);
    }
  }
}

// The second note-off comes with the pedal down but finds a voice that is already fading. The
// pedal catches keys let go while it is down and does not reclaim earlier releases.
TEST(PresetSynth, NoteOffForAReleasingVoiceDoesNotHoldIt) {
  Synth synth(RATE);
  send(synth, {on(60), off(60), pedal(127), off(60)});
  EXPECT_EQ(synth.voices()[0].stage, Stage::Release);
  EXPECT_FALSE(synth.voices()[0].held);
}

// The result is true when a message of at least three bytes has a note-on status on any channel
// and a velocity above 0. Extra bytes do no harm, and a 0x90 in second place is not a status.
TEST(PresetSynth, HandleMidiReportsExactlyTheStartedNotes) {
  const std::vector<std::pair<Message, bool>> cases{
      {{0x90, 60, 100}, true},  {{0x9F, 60, 1}, true},  {{0x90, 60, 100, 0x00}, true},
      {{0x90, 60, 0}, false},   {{0x90, 60}, false},    {{0x90}, false},
      {{}, false},              {{0x80, 60, 100}, false}, {pedal(127), false},
      {bend(0x2000), false},    {{0x60, 0x90, 0x40}, false},
  };
  for (const auto& [message, started] : cases) {
    Synth synth(RATE);
    EXPECT_EQ(synth.handle_midi(message), started) << ::testing::PrintToString(message);
  }
}

TEST(PresetSynth, VelocityScalesLoudnessAndStopsAt127) {
  // Low "bell" partials sit far below its cutoff at any velocity, so loudness shows the velocity gain.
  const auto loudness = [](Message message) {
    Synth synth = with_preset(5);
    synth.handle_midi(message);
    render_seconds(synth, 0.01, RATE);
    return render_seconds(synth, 0.1, RATE);
  };
  const auto full = loudness(on(45, 127));
  // Loudness follows velocity to the power 1.5: (64 / 127)^1.5 is about 0.358 of full level.
  EXPECT_NEAR(rms(loudness(on(45, 64))) / rms(full), std::pow(64.0 / 127.0, 1.5), 0.01);
  // Velocity 200 is limited to 127, and since each call builds a new synth the two renders can be
  // compared sample for sample.
  EXPECT_EQ(loudness(on(45, 200)), full);
}

// Ratios are against the default volume of 0.8. A request of 1.7 is limited to 1.0, which gives
// 1.0 / 0.8 = 1.25, while -0.3 and NaN both give silence. NaN needs its own case because
// comparisons with it are false, so it can slip through an ordinary clamp.
TEST(PresetSynth, VolumeIsClampedAndScalesTheOutput) {
  const std::vector<std::pair<float, double>> cases{
      {0.8f, 1.0}, {0.4f, 0.5}, {1.7f, 1.25}, {-0.3f, 0.0}, {std::numeric_limits<float>::quiet_NaN(), 0.0}};
  const auto play = [](std::optional<float> volume) {
    Synth synth(RATE);
    if (volume) synth.apply(Command{Command::SetVolume{*volume}});
    synth.note_on(57, 100);
    return render_seconds(synth, 0.05, RATE);
  };
  const double reference = rms(play(std::nullopt));
  for (const auto& [volume, ratio] : cases) {
    const auto out = play(volume);
    EXPECT_NEAR(rms(out) / reference, ratio, 1e-6) << volume;
    EXPECT_TRUE(std::ranges::none_of(out, [](float v) { return std::isnan(v); })) << volume;
  }
}

// The preset's release is not the moment a voice ends: after 1.5 times that value it is still
// counted, and by 2.5 times plus 0.1 seconds it must be free and the output exactly zero.
TEST(PresetSynth, EveryPresetFallsSilentAfterItsRelease) {
  for (std::size_t p = 0; p < native_engine::synth::presets::COUNT; ++p) {
    const auto& preset = native_engine::synth::presets::TABLE[p];
    SCOPED_TRACE(std::string(preset.name));
    Synth synth = loud_middle_c(p);
    render_seconds(synth, 0.05, RATE);
    synth.handle_midi(off(60));
    render_seconds(synth, preset.release * 1.5, RATE);
    EXPECT_EQ(synth.active_voices(), 1u) << "still releasing";
    render_seconds(synth, preset.release + 0.1, RATE);
    EXPECT_EQ(synth.active_voices(), 0u);
    const auto tail = render_mono(synth, 256);
    EXPECT_TRUE(std::ranges::all_of(tail, [](float v) { return v == 0.0f; }));
  }
}

TEST(PresetSynth, EveryPresetHasItsAttackAndDecayShape) {
  for (std::size_t p = 0; p < native_engine::synth::presets::COUNT; ++p) {
    const auto& preset = native_engine::synth::presets::TABLE[p];
    SCOPED_TRACE(std::string(preset.name));
    Synth synth = loud_middle_c(p);
    // A straight rise to full level over the attack time (summed in f32, so within a percent).
    const double attack_frames = preset.attack * RATE;
    // This reference follows the live voice, so the checks below see its state after each render.
    const auto& voice = synth.voices()[0];
    render_mono(synth, static_cast<std::size_t>(attack_frames / 2));
    EXPECT_NEAR(voice.level, 0.5, 0.01);
    // The renders reach 50%, then about 97%, then just past 100% of the attack. For an attack of
    // 480 frames they are 240, 225 and 21, together 486. The two extra frames make up for the
    // fractions cut off by the casts.
    render_mono(synth, static_cast<std::size_t>(attack_frames * 0.47));
    EXPECT_EQ(voice.stage, Stage::Attack);
    render_mono(synth, static_cast<std::size_t>(attack_frames * 0.04) + 2);
    EXPECT_EQ(voice.stage, Stage::DecaySustain);
    EXPECT_GT(voice.level, 0.99f) << "the decay has only just begun";
    // Three time constants of decay in the preset's decay time.
    render_seconds(synth, preset.decay, RATE);
    // After three time constants about 5% of the way down is left: a sustain of 0.5 would give 0.5
    // + 0.5 * 0.0498, about 0.525.
    EXPECT_NEAR(voice.level, preset.sustain + (1.0 - preset.sustain) * std::exp(-3.0), 0.005);
    render_seconds(synth, 3.0, RATE);
    EXPECT_NEAR(voice.level, preset.sustain, 0.001);
    EXPECT_EQ(synth.active_voices(), 1u) << "a held key stays counted, even when inaudible";
  }
}

// Velocity scales the preset's cutoff from 0.6 at 0 to 1.2 at 127, and higher velocities count as
// 127. Preset 5 with its 9000 Hz gives 10800 at full velocity. The filter then opens at a multiple
// of that base, such as 6 times for preset 4: 1440 becomes 8640.
TEST(PresetSynth, FilterStartsFromAVelocityScaledCutoff) {
  struct Case {
    std::size_t preset;
    std::uint8_t velocity;
    float base_cutoff;
    float cutoff;
  };
  const std::vector<Case> cases{
      {0, 127, 6000.0f, 9000.0f},
      {4, 127, 1440.0f, 8640.0f},
      {4, 0, 720.0f, 4320.0f},
      {2, 127, 840.0f, 2520.0f},
      {5, 64, (0.6f * 64 / 127 + 0.6f) * 9000.0f, (0.6f * 64 / 127 + 0.6f) * 9000.0f},
      {5, 255, 10800.0f, 10800.0f},
  };
  for (const Case& c : cases) {
    Synth synth = with_preset(c.preset);
    synth.note_on(60, c.velocity);
    const auto& voice = synth.voices()[0];
    EXPECT_NEAR(voice.base_cutoff, c.base_cutoff, 0.5) << c.preset << "/" << int{c.velocity};
    EXPECT_NEAR(voice.cutoff, c.cutoff, 0.5) << c.preset << "/" << int{c.velocity};
  }
}

TEST(PresetSynth, CommandsDriveNotesPresetAndReset) {
  Synth synth(RATE);
  synth.handle_midi(bend(0x0000));
  synth.apply(Command{Command::NoteOn{60, 100}});
  synth.apply(Command{Command::NoteOn{64, 100}});
  synth.apply(Command{Command::NoteOff{60}});
  EXPECT_EQ(synth.voices()[0].stage, Stage::Release);
  EXPECT_EQ(synth.voices()[1].stage, Stage::Attack);

  // An index past the table is ignored as a whole: preset, voices and bend all stay as they were.
  // The largest size_t would expose an index calculation that overflows.
  for (std::size_t index : {std::size_t{6}, std::numeric_limits<std::size_t>::max()}) {
    synth.apply(Command{Command::SetPreset{index}});
    EXPECT_EQ(synth.preset(), 0u);
    EXPECT_EQ(synth.active_voices(), 2u);
    EXPECT_FLOAT_EQ(synth.bend(), -200.0f);
  }
  // A valid preset change is also a reset, which drops both voices and centres the bend.
  synth.apply(Command{Command::SetPreset{3}});
  EXPECT_EQ(synth.preset(), 3u);
  EXPECT_EQ(synth.active_voices(), 0u);
  EXPECT_FLOAT_EQ(synth.bend(), 0.0f);

  send(synth, {pedal(127), on(60)});
  synth.apply(Command{Command::AllNotesOff{}});
  EXPECT_EQ(synth.active_voices(), 0u);
  send(synth, {on(62), off(62)});
  EXPECT_EQ(synth.voices()[0].stage, Stage::Release) << "the reset lifted the pedal";
}

TEST(PresetSynth, NewRateResetsVoicesButKeepsSettings) {
  Synth synth = with_preset(2);
  synth.apply(Command{Command::SetVolume{0.3f}});
  synth.note_on(60, 100);
  const auto stamp = synth.voices()[0].stamp;
  synth.set_rate(96000.0f);
  EXPECT_EQ(synth.active_voices(), 0u);
  EXPECT_EQ(synth.preset(), 2u);
  EXPECT_FLOAT_EQ(synth.volume(), 0.3f);
  synth.note_on(60, 100);
  // The stamp counter runs on through the reset, so stamps keep rising and still order notes by
  // age.
  EXPECT_EQ(synth.voices()[0].stamp, stamp + 1);
}

TEST(PresetSynth, MonoMixFillsEveryChannelAndTrailingPartialFrame) {
  const auto playing = [] {
    Synth synth = with_preset(3);
    synth.note_on(64, 100);
    return synth;
  };
  Synth mono_synth = playing();
  const auto mono = render_mono(mono_synth, 300);

  for (std::size_t channels : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
    Synth synth = playing();
    const std::size_t width = std::max<std::size_t>(channels, 1);
    // With 2 channels this is 599 samples, so the last frame has a left sample and no right one,
    // and it must still be filled. The value 7 beforehand shows that render overwrites the buffer,
    // unlike render_add.
    std::vector<float> out(300 * width - (width > 1 ? 1 : 0), 7.0f);  // last frame one sample short
    synth.render(out, channels);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], mono[i / width]) << channels << " at " << i;
  }

  Synth after_empty = playing();
  after_empty.render({}, 2);
  // The empty call must not move phases or envelopes on either, or the following 300 frames would
  // differ from the reference.
  EXPECT_EQ(render_mono(after_empty, 300), mono) << "an empty buffer renders nothing";
}

// A voice's state carries over whole between calls, however a stretch is cut into calls: notes
// starting at odd frames (filters redesigned out of step), a bend, releases down to silence, and
// more voices than one group of lanes holds.
TEST(PresetSynth, RenderingInPiecesGivesTheSameBits) {
  for (std::size_t preset = 0; preset < native_engine::synth::presets::COUNT; ++preset) {
    Synth whole = with_preset(preset);
    Synth pieces = with_preset(preset);
    // Both synths get each message at the same frame, so any difference in bits comes from how the
    // rendering was cut.
    const auto both = [&](const Message& m) {
      whole.handle_midi(m);
      pieces.handle_midi(m);
    };
    std::vector<float> a;
    std::vector<float> b;
    const auto render = [&](std::size_t frames) {
      a.resize(frames);
      whole.render(a, 1);
      // Pieces of 7 frames rarely divide a stretch evenly: the first one, 101 frames, is 14 pieces
      // and a last one of 3.
      for (std::size_t start = 0; start < frames; start += 7) {
        b.resize(std::min<std::size_t>(7, frames - start));
        pieces.render(b, 1);
        for (std::size_t i = 0; i < b.size(); ++i) {
          // Comparing bits is stricter than comparing floats, since it tells -0.0 from 0.0 and a
          // difference in the last bit fails.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(a[start + i]), std::bit_cast<std::uint32_t>(b[i]))
              << "preset " << preset << " frame " << start + i;
        }
      }
    };
    for (std::uint8_t i = 0; i < 10; ++i) {
      both(on(static_cast<std::uint8_t>(48 + 3 * i), static_cast<std::uint8_t>(40 + 8 * i)));
      render(101 + 17 * i);
    }
    both(bend(0x3000));
    render(500);
    // The even notes fade while the odd ones are still down, so releasing and sustained voices are
    // rendered together before the rest are let go.
    for (std::uint8_t i = 0; i < 10; i += 2) both(off(static_cast<std::uint8_t>(48 + 3 * i)));
    render(3001);
    for (std::uint8_t i = 1; i < 10; i += 2) both(off(static_cast<std::uint8_t>(48 + 3 * i)));
    render(static_cast<std::size_t>(RATE) * 3);
    ASSERT_EQ(whole.active_voices(), 0u) << preset;
    ASSERT_EQ(pieces.active_voices(), 0u) << preset;
  }
}

// Synths of one preset render their voices side by side in shared vector lanes: each must still
// get the bits it gets alone, whatever the presets, volumes and voice counts around it, past the
// 48 voices and the synths one batch holds.
TEST(PresetSynth, SynthsRenderedTogetherGiveEachItsOwnBits) {
  struct Setup {
    std::size_t preset;
    float volume;
    std::uint8_t notes;
  };
  // Synths of the same preset are scattered through the list, and their voices add up: preset 1
  // has 3 + 0 + 5 + 30 + 30 = 68. One synth has no notes at all and must stay silent beside them.
  std::vector<Setup> setups = {{1, 0.8f, 3}, {1, 0.5f, 0}, {3, 0.8f, 2},  {1, 1.0f, 5},
                               {1, 0.8f, 30}, {1, 0.3f, 30}, {3, 0.8f, 48}, {5, 0.8f, 11}};
  // Nine more synths with one voice each and volumes from 0.1 to 0.9 bring the total to 17, so a
  // gain applied to the wrong synth would show.
  for (int i = 0; i < 9; ++i) setups.push_back({4, 0.1f * static_cast<float>(i + 1), 1});
  std::vector<Synth> together;
  std::vector<Synth> alone;
  for (const Setup& setup : setups) {
    for (auto* synths : {&together, &alone}) {
      Synth& synth = synths->emplace_back(with_preset(setup.preset));
      synth.apply(Command{Command::SetVolume{setup.volume}});
      for (std::uint8_t i = 0; i < setup.notes; ++i) synth.note_on(static_cast<std::uint8_t>(30 + i), 60 + i);
    }
  }
  std::vector<Synth*> pointers;
  // Pointers are taken once the vector is complete, because growing it may move the synths and
  // leave earlier pointers dangling.
  for (Synth& synth : together) pointers.push_back(&synth);
  std::vector<std::vector<float>> left(setups.size()), right(setups.size());
  std::vector<float> mono;
  // The lengths follow each other on the same synths, so state left wrong by one block shows up in
  // the next.
  for (const std::size_t frames : {128u, 7u, 256u, 64u, 1u, 1000u, 4096u}) {
    std::vector<std::span<float>> l, r;
    for (std::size_t i = 0; i < setups.size(); ++i) {
      left[i].assign(frames, 0.0f);
      right[i].assign(frames, 0.0f);
      l.emplace_back(left[i]);
      r.emplace_back(right[i]);
    }
    Synth::render_add(pointers, l, r);
    for (std::size_t i = 0; i < setups.size(); ++i) {
      mono.resize(frames);
      alone[i].render(mono, 1);
      for (std::size_t k = 0; k < frames; ++k) {
        float expected = 0.0f;
        // This repeats what render_add does to a cleared buffer. Adding -0.0 to 0.0 gives 0.0, so
        // comparing with the mono sample directly could fail on the sign bit of a zero.
        expected += mono[k];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(left[i][k]), std::bit_cast<std::uint32_t>(expected))
            << "synth " << i << " frame " << k << " of " << frames;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(right[i][k]), std::bit_cast<std::uint32_t>(expected));
      }
    }
    for (std::size_t i = 0; i < setups.size(); ++i) {
      // The key depends on the block length: 128 % 5 is 3, so key 33 goes first. Synths without
      // that key are unaffected, and the others mix fading and sustained voices.
      together[i].apply(Command{Command::NoteOff{static_cast<std::uint8_t>(30 + frames % 5)}});
      alone[i].apply(Command{Command::NoteOff{static_cast<std::uint8_t>(30 + frames % 5)}});
    }
  }
  // This synth began with 30 notes and at most the five keys 30 to 34 were let go, so at least 25
  // are still down and the comparison was not made on silence.
  EXPECT_GT(together[4].active_voices(), 20u);
}

TEST(PresetSynth, ManyLoudVoicesSaturateAtExactlyOne) {
  Synth synth = with_preset(3);
  synth.apply(Command{Command::SetVolume{1.0f}});
  // Four voices share each key, so their waves pile up far beyond full scale and the output must
  // stop at exactly 1 and -1.
  for (std::uint8_t i = 0; i < Synth::VOICE_COUNT; ++i) synth.note_on(static_cast<std::uint8_t>(40 + i / 4), 127);
  const auto out = render_seconds(synth, 0.1, RATE);
  EXPECT_EQ(std::ranges::max(out), 1.0f);
  EXPECT_EQ(std::ranges::min(out), -1.0f);
}

TEST(PresetSynth, NoteHandlingAndRenderingNeverTouchTheHeap) {
  std::vector<float> block(8192 * 2);
  std::vector<Synth> synths;
  for (std::size_t p = 0; p < native_engine::synth::presets::COUNT; ++p) synths.push_back(with_preset(p));
  // The messages are fixed arrays because a Message is a vector and would itself allocate inside
  // the counted stretch.
  const std::array<std::uint8_t, 3> pedal_down{0xB0, 64, 127};
  const std::array<std::uint8_t, 3> pedal_up{0xB0, 64, 0};
  const std::array<std::uint8_t, 3> bent{0xE0, 0x00, 0x50};

  harmalux::testing::AudioThreadScope scope;
  for (Synth& synth : synths) {
    synth.handle_midi(pedal_down);
    synth.handle_midi(bent);
    // Eight notes more than there are voices force stealing. The pedal is down, so the note-offs
    // hold their voices and the extra notes take held ones.
    for (std::uint8_t i = 0; i < Synth::VOICE_COUNT + 8; ++i) {
      const std::array<std::uint8_t, 3> note{0x90, static_cast<std::uint8_t>(30 + i), 100};
      synth.handle_midi(note);
      synth.apply(Command{Command::NoteOff{static_cast<std::uint8_t>(30 + i)}});
    }
    synth.render(block, 2);
    synth.handle_midi(pedal_up);
    synth.apply(Command{Command::SetVolume{0.5f}});
    // 1001 samples in 3 channels are 333 whole frames and 2 samples over, so the partial last
    // frame is covered as well.
    synth.render(std::span(block).first(1001), 3);
  }
  std::array<Synth*, native_engine::synth::presets::COUNT> all;
  std::array<std::span<float>, native_engine::synth::presets::COUNT> halves;
  for (std::size_t p = 0; p < all.size(); ++p) {
    all[p] = &synths[p];
    // Each preset gets its own 1000 samples, passed below as both left and right. The sound does
    // not matter here, just whether mixing allocates.
    halves[p] = std::span(block).subspan(p * 1000, 1000);
  }
  Synth::render_add(all, halves, halves);
  for (Synth& synth : synths) synth.apply(Command{Command::AllNotesOff{}});
  EXPECT_EQ(scope.counted().allocations, 0u);
  EXPECT_EQ(scope.counted().frees, 0u);
}

// The synthesizer runs four voices side by side: each lane must give the bits one voice alone
// would, around the steps' corrections too.
TEST(PresetSynthWaves, FourLanesGiveEachVoiceItsOwnBits) {
  using native_engine::dsp::Float4;
  namespace waves = native_engine::synth::waves;
  const auto same = [](Float4 four, std::array<float, 4> one) {
    for (std::size_t l = 0; l < 4; ++l) {
      if (std::bit_cast<std::uint32_t>(four[l]) != std::bit_cast<std::uint32_t>(one[l])) return false;
    }
    return true;
  };
  for (int i = 0; i < 4000; ++i) {
    const float p = static_cast<float>(i) / 4000.0f;
    // The four lanes take different phases and steps, so a value from the wrong lane shows up. At
    // p = 0 the second lane starts at exactly 1.0, the very end of the cycle. The grid of 0.00025
    // is finer than the smallest step, 0.001, so phases less than a step from an edge are visited
    // too.
    const Float4 phases{p, 1.0f - p / 7, p * p, std::fmod(p + 0.49f, 1.0f)};
    const Float4 steps{0.001f, 0.05f, 0.2f, 0.49f};
    std::array<float, 4> sine{}, triangle{}, saw{}, square{};
    for (std::size_t l = 0; l < 4; ++l) {
      sine[l] = waves::sine(phases[l]);
      triangle[l] = waves::triangle(phases[l]);
      saw[l] = waves::saw(phases[l], steps[l]);
      square[l] = waves::square(phases[l], steps[l]);
    }
    ASSERT_TRUE(same(waves::sine(phases), sine)) << p;
    ASSERT_TRUE(same(waves::triangle(phases), triangle)) << p;
    ASSERT_TRUE(same(waves::saw(phases, steps), saw)) << p;
    ASSERT_TRUE(same(waves::square(phases, steps), square)) << p;
  }
}

TEST(PresetSynthWaves, SineMatchesTheLibrarySine) {
  double worst = 0.0;
  for (int i = 0; i < 100000; ++i) {
    const float p = static_cast<float>(i) / 100000.0f;
    // The phase counts in turns, so one cycle is 0 to 1. The reference is computed in double from
    // the same rounded float phase, so the error measured belongs to the approximation and not to
    // the input.
    const double exact = std::sin(2.0 * std::numbers::pi * static_cast<double>(p));
    worst = std::fmax(worst, std::fabs(native_engine::synth::waves::sine(p) - exact));
  }
  EXPECT_LT(worst, 1e-6);
}

}  // namespace
