// Audio Units from our in-process registry: listed, loaded, rendered, noted, their parameters and
// state.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "au_test_units.h"
#include "engine/plugins/au/au_host.h"
#include "engine/plugins/native_plugin.h"

namespace {

namespace plugins = native_engine::plugins;
using au_tests::seen;

const std::string TONE = "au:aumu:tone:Hrmx";
// The question mark stands for a byte the listing does not show as it is. The trailing space
// belongs to the last code, which has to keep its four characters.
const std::string GAIN = "au:aufx:gain:?lx ";

// Records a failure and returns null when loading fails, so a test has to check the pointer before
// using it. The units are registered before each load, which lets every test run alone.
std::unique_ptr<plugins::NativePlugin> load(const std::string& id, std::optional<std::vector<std::uint8_t>> state = {}) {
  au_tests::register_test_units();
  auto plugin = plugins::load(id, 48000, std::move(state));
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

TEST(AuHost, ScanListsEffectsBeforeInstrumentsWithQuestionMarksForOddBytes) {
  au_tests::register_test_units();
  const std::vector<plugins::PluginInfo> expected = {
      {"au:aumf:plin:Hrmx", "Plain Name", "", "effect", "au"},
      {GAIN, "Gain", "Harmalux Tests", "effect", "au"},
      {TONE, "Tone", "Harmalux Tests", "instrument", "au"},
  };
  EXPECT_EQ(plugins::au::scan(), expected);
}

TEST(AuHost, LoadTexts) {
  au_tests::register_test_units();
  struct Case {
    std::string id;
    std::string text;
  };
  // The third id has eight characters in its last two codes, but split 3 and 5, so it is
  // malformed: each code needs exactly four. The last id is well formed and fails only when the
  // component is looked up.
  const std::vector<Case> cases = {
      {"au:", "Not an Audio Unit id: au:"},
      {"au:aumu:tone", "Not an Audio Unit id: au:aumu:tone"},
      {"au:aumu:ton:Hrmxx", "Not an Audio Unit id: au:aumu:ton:Hrmxx"},
      {"au:aumu:tone:Hrmy", "The Audio Unit au:aumu:tone:Hrmy is not installed on this computer"},
  };
  for (const Case& test : cases) {
    const auto plugin = plugins::load(test.id, 48000, std::nullopt);
    ASSERT_FALSE(plugin) << test.id;
    EXPECT_EQ(plugin.error(), test.text);
  }
  // A listed identifier with "?" loads, and text after a further colon is ignored: the plugin's
  // information is the component's own.
  EXPECT_TRUE(load(GAIN));
  const auto tone = load(TONE + ":extra");
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->info(), (plugins::PluginInfo{TONE, "Tone", "Harmalux Tests", "instrument", "au"}));
}

// Only a unit that was initialised is uninitialised before it goes.
TEST(AuHost, AUnitThatNeverStartedIsNotUninitialised) {
  au_tests::register_test_units();
  // The record in seen is shared by all tests, so the count starts from zero here.
  seen.uninitialized = 0;
  seen.fail_initialize = true;
  const auto failed = plugins::load(TONE, 48000, std::nullopt);
  // Switched back before the first assertion, which could leave the test early and make later
  // loads fail.
  seen.fail_initialize = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not start the Audio Unit (OSStatus -10)");
  EXPECT_EQ(seen.uninitialized, 0);
  load(TONE).reset();
  EXPECT_EQ(seen.uninitialized, 1);
}

TEST(AuHost, AnInstrumentPlaysNotesAndAnEffectProcessesItsInput) {
  auto tone = load(TONE);
  ASSERT_TRUE(tone);
  seen.midi.clear();
  // Velocity 0 is sent as a note-off: status 128 instead of 144. All notes off is controller 123
  // on status 176.
  tone->note(60, 127);
  tone->note(60, 0);
  tone->all_notes_off();
  EXPECT_EQ(seen.midi, (std::vector<std::string>{"144 60 127", "128 60 0", "176 123 0"}));
  tone->note(60, 127);
  std::vector<float> left(256), right(256);
  tone->process(left, right);
  EXPECT_GT(std::abs(left[10]), 0.1f);
  // The switch applies to every test unit and stays on until the effect has been through its own
  // failing render.
  seen.fail_render = true;
  tone->process(left, right);
  EXPECT_EQ(left[10], 0.0f);  // a failed render is silence for an instrument

  auto gain = load(GAIN);
  // -6.0206 dB is a factor of 10^(-6.0206 / 20), or 0.5, so an input of 1.0 should come out as
  // 0.5.
  gain->control()->set_param(0, -6.0206f);
  // 5000 frames are more than the 4096 handled in one call: frame 100 is processed and frame 4500
  // keeps its 1.0.
  std::vector<float> in_left(5000, 1.0f), in_right(5000, 1.0f);
  gain->process(in_left, in_right);
  EXPECT_EQ(in_left[100], 1.0f);  // dry while rendering fails
  seen.fail_render = false;
  gain->process(in_left, in_right);
  EXPECT_NEAR(in_left[100], 0.5f, 1e-4);
  EXPECT_EQ(in_left[4500], 1.0f);  // past 4096 frames, left as it was
  seen.midi.clear();
  gain->note(60, 100);
  EXPECT_TRUE(seen.midi.empty());

  // Opened only now, as loading the units and making the buffers allocate. Setting a parameter is
  // counted along with rendering.
  const harmalux::testing::AudioThreadScope audio;
  for (int i = 0; i < 20; ++i) {
    gain->control()->set_param(0, -3.0f);
    gain->process(left, right);
    tone->process(left, right);
  }
  EXPECT_EQ(audio.counted().allocations, 0u);
}

TEST(AuHost, ParametersAndStates) {
  auto gain = load(GAIN);
  ASSERT_TRUE(gain);
  gain->control()->set_param(0, -12.0f);
  const std::vector<plugins::ParamInfo> expected = {
      {0, "Gain", -60, 12, 0, -12, "dB"},
      {1, "Mix", 0, 100, 0, 25, "%"},
      {2, "Detune", 0, 100, 50, 50, ""},
  };
  EXPECT_EQ(gain->control()->params(), expected);

  const auto saved = gain->control()->state();
  ASSERT_TRUE(saved);
  // A fresh instance starts from the default of 0, so reading -12 shows that the state was
  // applied.
  auto restored = load(GAIN, *saved);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->control()->params()[0].value, -12.0f);
  const auto wrong = restored->control()->set_state(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The plugin's state is not a property list");
  // This one is a proper property list, so it passes the first check and is refused by the unit
  // itself. After both failures the gain still reads -12.
  const auto refused = restored->control()->set_state(plugins::au::property_list_bytes({1, 2}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not restore the plugin's state (OSStatus -10875)");
  EXPECT_EQ(restored->control()->params()[0].value, -12.0f);
  // 300 bytes are more than a one-byte length can express, so the round trip covers the longer
  // form too.
  std::vector<std::uint8_t> long_data(300, 7);
  EXPECT_EQ(plugins::au::property_list_data(plugins::au::property_list_bytes(long_data)), long_data);
}

}  // namespace
