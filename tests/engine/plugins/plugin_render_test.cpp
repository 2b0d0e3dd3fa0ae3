// Projects that play our test plugins, rendered offline as a mix is: a "native" lane's notes and a
// plugin insert's gain are heard, automation reaches the plugin at its sample, a saved state is
// restored, and the audio thread never touches the heap.
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "base/base64.h"
#include "engine/project/project_player.h"
#include "plugin_test_kit.h"
#include "tests/engine/project/project_player_listen.h"

namespace {

using namespace project_listen;
using plugin_tests::PrivateHome;

// Offline blocks are 4096 frames and notes start at their block's start: these times are block starts.
constexpr double NOTE_ON = 3 * 4096.0 / RATE;
constexpr double NOTE_OFF = 24 * 4096.0 / RATE;
constexpr double AUTOMATED_AT = 1.0;  // frame 48000, the start of a 128-frame step

std::string gain_state(double gain) {
  std::vector<std::uint8_t> bytes(12);
  std::memcpy(bytes.data(), "GAIN", 4);
  std::memcpy(bytes.data() + 4, &gain, 8);
  return harmalux::base64::encode(bytes);
}

// One lane playing the test tone at full velocity, with the given inserts and automation.
std::string tone_project(const std::string& inserts, const std::string& automation) {
  return fmt::format(R"({{"lanes": [{{
      "id": "keys", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "instrument": {{"kind": "native", "pluginId": "clap:harmalux.test.tone"}},
      "notes": [{{"on": {}, "off": {}, "pitch": 60, "velocity": 127}}],
      "inserts": [{}], "automation": [{}]}}]}})",
                     NOTE_ON, NOTE_OFF, inserts, automation);
}

std::string gain_insert(const std::string& state) {
  return fmt::format(R"({{"id": "amp", "type": "native", "enabled": true, "pluginId": "clap:harmalux.test.gain"{}}})",
                     state.empty() ? "" : fmt::format(R"(, "pluginState": "{}")", state));
}

const std::string GAIN_AUTOMATION = fmt::format(
    R"({{"target": "insertParam", "insertId": "amp", "param": "p0", "min": 0, "max": 2,
        "points": [{{"time": 0, "value": 1, "curve": "step"}}, {{"time": {}, "value": 0.25, "curve": "step"}}]}})",
    AUTOMATED_AT);

TEST(PluginRender, TheInstrumentsNoteAndTheEffectsGainAreHeard) {
  PrivateHome home("render", {"tone", "gain"});
  native_engine::media::MediaLibrary media;
  const native_engine::render::MixRange range{0, 2.5, 0};

  const Stereo plain = render(read_project(tone_project("", "")), media, range);
  ASSERT_FALSE(plain.left.empty());
  EXPECT_EQ(first_sound(plain.left), frame_at(NOTE_ON));
  const float level = level_at(plain.left, 1.0);
  EXPECT_GT(level, 0.3f);
  EXPECT_NEAR(level_at(plain.right, 1.0), level, 1e-6);
  EXPECT_NEAR(level_at(plain.left, 2.2), 0.0f, 1e-6) << "the note ended";

  // The insert restores its saved gain of one half.
  const Stereo halved = render(read_project(tone_project(gain_insert(gain_state(0.5)), "")), media, range);
  EXPECT_NEAR(level_at(halved.left, 1.0), level / 2, 1e-4);

  // Automation: gain 1, then a quarter from its very sample on.
  const Stereo automated = render(read_project(tone_project(gain_insert(""), GAIN_AUTOMATION)), media, range);
  const std::size_t at = frame_at(AUTOMATED_AT);
  EXPECT_NEAR(automated.left[at - 1], level, 1e-4);
  EXPECT_NEAR(automated.left[at], level / 4, 1e-4);
  EXPECT_NEAR(level_at(automated.left, 1.5), level / 4, 1e-4);
}

TEST(PluginRender, ThePluginsTouchNoHeapOnTheAudioThread) {
  PrivateHome home("heap", {"tone", "gain"});
  native_engine::media::MediaLibrary media;
  auto player = std::make_unique<native_engine::project::ProjectPlayer>(native_engine::project::ProjectPlayer::build(
      read_project(tone_project(gain_insert(gain_state(0.5)), GAIN_AUTOMATION)), media, {}, RATE, {}));
  ASSERT_NE(player->lanes.at(0).instrument.plugin(), nullptr);
  ASSERT_EQ(player->plugin_controls().size(), 2u);

  constexpr std::size_t FRAMES = 256;
  std::vector<float> out(2 * FRAMES);
  double heard = 0;
  harmalux::testing::AllocCounts counted;
  {
    const harmalux::testing::AudioThreadScope audio;
    player->start(0);
    for (std::size_t i = 0; i < 2 * RATE / FRAMES; ++i) {
      std::ranges::fill(out, 0.0f);
      const double position = static_cast<double>(i * FRAMES) / RATE;
      player->render(out, 2, RATE, true, position, 1.0f, {});
      for (float sample : out) heard += std::fabs(sample);
    }
    counted = audio.counted();
  }
  EXPECT_EQ(counted.allocations, 0u);
  EXPECT_EQ(counted.frees, 0u);
  EXPECT_GT(heard, 0.0);
}

}  // namespace
