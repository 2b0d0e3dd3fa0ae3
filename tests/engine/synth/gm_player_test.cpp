/*
 * Checks the player's settings, its errors and how it mixes. Players are built from a shared
 * General MIDI test bank, notes go straight to the inner synthesizer, and audio comes back through
 * render_add, which adds to the caller's block instead of overwriting it. A test that wants a
 * fresh signal therefore clears its block first.
 */
#include "engine/synth/gm_player.h"

#include <cmath>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "general_midi_bank.h"

namespace native_engine::synth {
namespace {

constexpr std::uint32_t RATE = 48000;

// Building this twice gives two synthesizers in the same state, which the sample-exact comparison
// in RenderAddAddsTheSynthesizersOutput relies on.
GmPlayer playing_player() {
  auto player = GmPlayer::create(harmalux::testing::general_midi_bank(), RATE);
  EXPECT_TRUE(player) << player.error();
  player->synthesizer->note_on(0, 60, 110);
  player->synthesizer->note_on(0, 67, 90);
  return std::move(*player);
}

TEST(GmPlayer, NewPlayerHasItsSettings) {
  auto player = GmPlayer::create(harmalux::testing::general_midi_bank(), RATE);
  ASSERT_TRUE(player) << player.error();
  EXPECT_EQ(player->channel, 0u);
  EXPECT_EQ(player->held, (std::array<std::uint64_t, 2>{}));
  const timbrel::Synthesizer& synthesizer = *player->synthesizer;
  EXPECT_EQ(synthesizer.sample_rate(), 48000);
  EXPECT_EQ(synthesizer.block_size(), 64u);
  EXPECT_EQ(synthesizer.master_volume(), 1.0f);

  // More notes than voices: the pool stops at its polyphony.
  for (int channel = 0; channel < 16; ++channel) {
    // Channel 9 is the drum channel in General MIDI. The other 15 channels with 20 keys each ask
    // for 300 notes, well over the 128 voices expected.
    if (channel == 9) continue;
    for (int key = 40; key < 60; ++key) player->synthesizer->note_on(channel, key, 100);
  }
  EXPECT_EQ(synthesizer.voices().get_active_voices().size(), 128u);

  // Reverb and chorus are on: an immediate stop still leaves their tail.
  std::vector<float> block(2 * 4800, 0.0f);
  player->render_add(block, 2, 1.0f);
  player->synthesizer->note_off_all(true);
  // Without this clear the sounding notes would still be in the block and pass for a tail. The
  // last 1000 samples are 500 stereo frames, so the measured stretch starts 4300 frames, about 90
  // ms, after the stop.
  std::ranges::fill(block, 0.0f);
  player->render_add(block, 2, 1.0f);
  float tail = 0.0f;
  for (float sample : std::span(block).last(1000)) tail = std::fmax(tail, std::fabs(sample));
  EXPECT_GT(tail, 1e-4f);
}

TEST(GmPlayer, RatesTheSynthesizerRefusesAreTheError) {
  struct Case {
    std::uint32_t rate;
    const char* error;
  };
  for (const Case& c : {
           Case{15999, "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 15999"},
           Case{192001, "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 192001"},
           Case{4000000000u,
                "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 2147483647"},
       }) {
    auto player = GmPlayer::create(harmalux::testing::general_midi_bank(), c.rate);
    ASSERT_FALSE(player) << c.rate;
    EXPECT_EQ(player.error(), c.error);
  }
  // Both limits are themselves accepted.
  EXPECT_TRUE(GmPlayer::create(harmalux::testing::general_midi_bank(), 16000));
  EXPECT_TRUE(GmPlayer::create(harmalux::testing::general_midi_bank(), 192000));
}

// The player adds its synthesizer's own output, frame by frame, whatever the block's length and
// layout: blocks longer than its scratch buffers go in pieces, mono gets the mean, channels beyond
// the second stay untouched and what the block held stays under it.
TEST(GmPlayer, RenderAddAddsTheSynthesizersOutput) {
  struct Case {
    std::size_t frames;
    std::size_t channels;
  };
  constexpr float GAIN = 0.7f;
  constexpr float UNDER = 0.25f;
  for (const Case& c : {Case{1000, 2}, Case{600, 1}, Case{300, 0}, Case{700, 4}, Case{64, 2}}) {
    GmPlayer reference = playing_player();
    std::vector<float> left(c.frames), right(c.frames);
    reference.synthesizer->render(left, right);

    GmPlayer player = playing_player();
    // Zero channels are laid out as one, so the 300-frame case expects the mono mean too.
    const std::size_t stride = std::max<std::size_t>(c.channels, 1);
    std::vector<float> block(c.frames * stride, UNDER);
    player.render_add(block, c.channels, GAIN);

    float loudest = 0.0f;
    for (std::size_t frame = 0; frame < c.frames; ++frame) {
      loudest = std::fmax(loudest, std::fabs(left[frame]));
      const float* got = block.data() + frame * stride;
      if (stride == 1) {
        // The comparison is exact, so the order of the float operations matters: regrouping gain,
        // sum and half could change the last bit.
        ASSERT_EQ(got[0], UNDER + GAIN * (left[frame] + right[frame]) * 0.5f) << c.frames << " frame " << frame;
        continue;
      }
      ASSERT_EQ(got[0], UNDER + GAIN * left[frame]) << c.frames << " frame " << frame;
      ASSERT_EQ(got[1], UNDER + GAIN * right[frame]) << c.frames << " frame " << frame;
      for (std::size_t channel = 2; channel < stride; ++channel) ASSERT_EQ(got[channel], UNDER);
    }
    // Two silent renders would also agree, so the reference must have sounded.
    EXPECT_GT(loudest, 0.0f) << c.frames;
  }
}

TEST(GmPlayer, RenderingAndNotesTouchNoHeap) {
  GmPlayer player = playing_player();
  std::vector<float> block(2 * 3000, 0.0f);
  // Counting starts after the player and the block exist, since building them allocates.
  harmalux::testing::AudioThreadScope scope;
  for (int round = 0; round < 50; ++round) {
    player.synthesizer->process_midi_message(static_cast<int>(player.channel), 0xC0, round, 0);
    player.synthesizer->note_on(static_cast<int>(player.channel), 30 + round, 100);
    player.render_add(block, 2, 1.0f);
    // The note has to end before the channel switches, or its note-off would reach a channel where
    // that key was never started.
    player.synthesizer->note_off(static_cast<int>(player.channel), 30 + round);
    player.channel = round % 2 ? 9 : 0;
  }
  player.synthesizer->note_off_all(true);
  player.render_add(block, 1, 1.0f);
  EXPECT_EQ(scope.counted().allocations, 0u);
  EXPECT_EQ(scope.counted().frees, 0u);
}

}  // namespace
}  // namespace native_engine::synth
