// Our VST3 test bundles scanned through the scanner child, loaded, played, automated, saved,
// restored and taken down.
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "base/thread.h"
#include "engine/plugins/native_plugin.h"
#include "engine/plugins/vst3/vst3_instance.h"
#include "engine/plugins/vst3/vst3_plugin.h"
#include "engine/plugins/vst3/vst3_scan.h"
#include "vst3_test_kit.h"

namespace {

namespace fs = std::filesystem;
namespace plugins = native_engine::plugins;
namespace vst3 = plugins::vst3;
using plugins::NativePlugin;
using plugins::PluginInfo;
using vst3_tests::BARE;
using vst3_tests::GAIN;
using vst3_tests::SMALL;
using vst3_tests::TONE;
using vst3_tests::Vst3Home;

// A failure is reported here with the loader's text and comes back as null, so callers assert the
// pointer before they use it.
std::unique_ptr<NativePlugin> load(const std::string& id, std::optional<std::vector<std::uint8_t>> state = {}) {
  auto plugin = plugins::load(id, 48000, std::move(state));
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

float rms(const std::vector<float>& samples) {
  // Summed in double so that many small squares don't get lost in a float.
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

struct Changes {
  std::vector<std::uint32_t> ids;
  std::vector<double> values;
};
// Asks the loaded gain library itself what its last block received. Without the probe function the
// result is empty. There is room for 256, twice the engine's limit of 128, so an overrun would
// show in the count.
Changes last_changes() {
  using Read = int (*)(std::uint32_t*, double*, int);
  auto read = vst3_tests::probe<Read>(GAIN, "harmalux_test_changes");
  Changes out{std::vector<std::uint32_t>(256), std::vector<double>(256)};
  const int n = read ? read(out.ids.data(), out.values.data(), 256) : 0;
  out.ids.resize(static_cast<std::size_t>(n));
  out.values.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::int16_t> last_notes() {
  using Read = int (*)(std::int16_t*, int);
  auto read = vst3_tests::probe<Read>(TONE, "harmalux_test_notes");
  // Room for as many pitches as the tone plugin keeps, which is more than the 512 the engine lets
  // through.
  std::vector<std::int16_t> pitches(600);
  pitches.resize(static_cast<std::size_t>(read ? read(pitches.data(), 600) : 0));
  return pitches;
}

void run_block(NativePlugin& plugin, std::size_t frames = 256, float input = 0.5f) {
  std::vector<float> left(frames, input), right(frames, input);
  // The same buffers are input and output; this helper drops the result, for tests that look only
  // at what the plugin received.
  plugin.process(left, right);
}

TEST(Vst3Plugin, ScanListsAudioClassesThroughTheScannerChild) {
  Vst3Home home("scan");
  // A bundle that is a plain file, and folders that are not bundles.
  fs::copy_file(vst3_tests::built_library("tone"), home.vst3_folder() / "flat.vst3");
  fs::copy(vst3_tests::built_bundle("effect"), home.vst3_folder() / "upper.VST3", fs::copy_options::recursive);
  auto found = vst3::scan();
  // Sorted by id because the order in which folders are visited is not part of the result.
  std::ranges::sort(found, {}, &PluginInfo::id);
  // The flat file is a second copy of the tone library, so its two classes appear twice. The copy
  // under the upper-case extension adds nothing: the effect's classes appear once.
  const std::vector<PluginInfo> expected = {
      {BARE, "Test VST3 Bare", "Harmalux Tests", "effect", "vst3"},
      {BARE, "Test VST3 Bare", "Harmalux Tests", "effect", "vst3"},
      {GAIN, "Test VST3 Gain", "Harmalux Tests", "effect", "vst3"},
      {SMALL, "Test VST3 Small", "Harmalux Tests", "effect", "vst3"},
      {TONE, "Test VST3 Tone", "Harmalux Tests", "instrument", "vst3"},
      {TONE, "Test VST3 Tone", "Harmalux Tests", "instrument", "vst3"},
  };
  EXPECT_EQ(found, expected);
  // Children did the examining; the engine only registered what they said.
  EXPECT_TRUE(fs::exists(home.cache_file()));
  const auto tone = vst3::registered(TONE);
  ASSERT_TRUE(tone);
  EXPECT_TRUE(tone->instrument);
  EXPECT_EQ(vst3::scan_name(GAIN), "Test VST3 Gain");
  // An id that no scan registered gives no name.
  EXPECT_EQ(vst3::scan_name("vst3:00"), std::nullopt);

  // A module opens once per bundle path.
  const auto first = vst3::load_module(home.vst3_folder() / "tone.vst3");
  const auto again = vst3::load_module(home.vst3_folder() / "tone.vst3");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(vst3::identifier(vst3::abi::make_id(0x0AFF0000, 0, 0, 1)), "vst3:0AFF0000000000000000000000000001");
  // Ids are written in upper-case hex but read in either case.
  EXPECT_EQ(vst3::class_id_of("vst3:0aff0000000000000000000000000001"), vst3::abi::make_id(0x0AFF0000, 0, 0, 1));
  // The folder inside a bundle is not itself a bundle, so the error names that path.
  const auto not_vst3 = vst3::load_module(vst3_tests::built_bundle("tone") / "Contents");
  ASSERT_FALSE(not_vst3);
  EXPECT_EQ(not_vst3.error(), (vst3_tests::built_bundle("tone") / "Contents").string() + " holds no library");
}

TEST(Vst3Plugin, LoadTexts) {
  Vst3Home home("load-texts");
  struct Case {
    std::string id;
    std::uint32_t rate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"vst3:00000000000000000000000000000000", 48000,
       "The plugin vst3:00000000000000000000000000000000 is not installed on this computer"},
      {GAIN, 500000, GAIN + " would not run at 500000 Hz"},
      {"VST3:" + GAIN.substr(5), 48000, "No plugin VST3:" + GAIN.substr(5) + " on this computer"},
  };
  for (const Case& test : cases) {
    const auto plugin = plugins::load(test.id, test.rate, std::nullopt);
    ASSERT_FALSE(plugin) << test.id;
    EXPECT_EQ(plugin.error(), test.text);
  }
  auto tone = load(TONE);
  ASSERT_TRUE(tone);
  // This test asks for no scan, and the vendor comes out empty, where the scan test sees one.
  EXPECT_EQ(tone->info(), (PluginInfo{TONE, "Test VST3 Tone", "", "instrument", "vst3"}));
}

TEST(Vst3Plugin, AnInstrumentPlaysItsNotesAndDropsWhatDoesNotFit) {
  Vst3Home home("notes");
  auto tone = load(TONE);
  ASSERT_TRUE(tone);
  // Spans of unequal length: only the 300 frames they share are processed, and the 9s show which
  // samples were written.
  std::vector<float> left(512, 9.0f), right(300, 9.0f);
  tone->process(left, right);
  EXPECT_EQ(rms(std::vector<float>(left.begin(), left.begin() + 300)), 0.0f);
  EXPECT_EQ(left[300], 9.0f);  // past the shorter span, left as it was

  tone->note(69, 127);
  std::vector<float> heard(256), heard_right(256);
  tone->process(heard, heard_right);
  // A full-scale sine at the default level of 0.8 has an RMS near 0.57, so 0.4 leaves room for a
  // block that doesn't hold whole cycles.
  EXPECT_GT(rms(heard), 0.4f);
  // A note with velocity 0 ends the note.
  tone->note(69, 0);
  tone->process(heard, heard_right);
  EXPECT_LT(rms(heard), 1e-6f);

  for (int i = 0; i < 600; ++i) tone->note(static_cast<std::uint8_t>(i % 128), 100);
  run_block(*tone);
  // The plugin could record 600, so the limit of 512 is the engine's, and the surplus is dropped.
  EXPECT_EQ(last_notes().size(), 512u);
  for (int i = 0; i < 450; ++i) tone->note(60, 100);
  // Ends all 128 pitches, from 0 upwards. After 450 notes only 512 − 450 = 62 of these fit,
  // pitches 0 to 61, which is what the checks on the first and the last of them expect.
  tone->all_notes_off();
  run_block(*tone);
  const auto notes = last_notes();
  ASSERT_EQ(notes.size(), 512u);
  EXPECT_EQ(notes[450], 0);
  EXPECT_EQ(notes.back(), 61);
}

TEST(Vst3Plugin, ParametersListTheirPlainRangesAndReachTheProcessor) {
  Vst3Home home("params");
  auto gain = load(GAIN);
  ASSERT_TRUE(gain);
  auto control = gain->control();
  const auto params = control->params();
  ASSERT_EQ(params.size(), 3u);  // the hidden one is left out
  EXPECT_EQ(params[0], (plugins::ParamInfo{1, "Gain", 0, 2, 1, 1, "x"}));
  EXPECT_EQ(params[1].name, "Cutoff");
  EXPECT_FLOAT_EQ(params[1].max, 20000);
  EXPECT_EQ(params[1].unit, "Hz");
  EXPECT_EQ(params[2], (plugins::ParamInfo{3, "Mode", 0, 2, 0, 0, ""}));

  // Off the audio thread through the controller: it sees the new value, and so does the processor.
  control->set_param(1, 1.5f);
  EXPECT_FLOAT_EQ(control->params()[0].value, 1.5f);
  std::vector<float> left(64, 0.5f), right(64, 0.5f);
  gain->process(left, right);
  // 0.5 × 1.5: the processor has the gain in the very next block.
  EXPECT_FLOAT_EQ(left[0], 0.75f);
  EXPECT_EQ(last_changes().ids, std::vector<std::uint32_t>{1});

  // 200 changes in one block: the first 128 arrive, in order.
  for (int i = 0; i < 200; ++i) control->set_param(2, 20.0f + static_cast<float>(i));
  run_block(*gain);
  EXPECT_EQ(last_changes().ids.size(), 128u);
}

TEST(Vst3Plugin, AutomationOnTheAudioThreadConvertsWithoutCallingThePlugin) {
  Vst3Home home("automation");
  auto gain = load(GAIN);
  ASSERT_TRUE(gain);
  auto control = gain->control();
  run_block(*gain);
  // Before params or prepare_automation there is neither table nor range: dropped.
  {
    // Marks this thread as the audio thread, so set_param takes the path that must not call the
    // plugin and can only use what was prepared earlier.
    harmalux::mark_audio_thread(true);
    control->set_param(2, 632.5f);
    harmalux::mark_audio_thread(false);
  }
  run_block(*gain);
  EXPECT_TRUE(last_changes().ids.empty());

  // Parameters 2 and 3 get tables; the gain gets none, so its rows below test the fallback to the
  // plain range.
  control->prepare_automation(2);
  control->prepare_automation(3);
  static_cast<void>(control->params());  // ranges for the gain
  struct Case {
    std::uint32_t id;
    float plain;
    double normalized;
    double tolerance;
  };
  // Mode has three positions over 512 sampled points, so position 1 begins at the first j with 3j
  // / 511 ≥ 1, which is 171, and position 2 at 341. A plain 1.5 lies halfway between those points,
  // about 0.501. Gain 0.5 in a range of 0 to 2 is 0.25, and 5 is held at 1.
  const std::vector<Case> cases = {
      {2, 632.5f, 0.5, 0.002},            // inverted log curve; a straight line would give 0.031
      {2, 1.0f, 0.0, 0},                  // below the range
      {2, 50000.0f, 1.0, 0},              // above it
      {3, 1.0f, 171.0 / 511.0, 1e-9},     // a switch position: its first normalized value
      {3, 1.5f, (171.0 + 341.0) / 2 / 511.0, 1e-6},  // between two positions
      {1, 0.5f, 0.25, 1e-7},              // no table: the plain range
      {1, 5.0f, 1.0, 0},
  };
  for (const Case& test : cases) {
    harmalux::mark_audio_thread(true);
    control->set_param(test.id, test.plain);
    control->set_param(test.id, std::nanf(""));  // a value that is not a number is dropped
    harmalux::mark_audio_thread(false);
    run_block(*gain);
    const Changes got = last_changes();
    // Exactly one change: a queued NaN would make it two or spoil the value.
    ASSERT_EQ(got.ids.size(), 1u) << test.id << " " << test.plain;
    EXPECT_NEAR(got.values[0], test.normalized, test.tolerance) << test.id << " " << test.plain;
  }
}

TEST(Vst3Plugin, AutomationTablesKeepOnePointPerPlainValue) {
  std::vector<float> plains(512);
  // The last point, j = 511, would give position 3; fmin holds it at 2, so the curve has only the
  // values 0, 1 and 2.
  for (std::size_t j = 0; j < plains.size(); ++j) plains[j] = std::fmin(2.0f, std::floor(j / 511.0f * 3.0f));
  const auto table = vst3::make_table(plains);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].normalized, 171.0 / 511.0);
  // An empty table converts to 0 without looking for a point.
  EXPECT_EQ(vst3::convert({}, 3.0f), 0.0);
  // A falling curve is sorted by plain value.
  const auto falling = vst3::make_table({3.0f, 2.0f, 1.0f});
  EXPECT_EQ(falling.front().plain, 1.0f);
  // Plain 1 was the last of three samples, at 2 / 2 = 1 normalized, and keeps that value when
  // sorting moves it to the front.
  EXPECT_EQ(falling.front().normalized, 1.0);
  // A lowest point that is not a number: the search may end on it, with nothing below to read.
  const auto led_by_nan = vst3::make_table({-std::nanf(""), 1.0f, 2.0f, 3.0f});
  EXPECT_EQ(vst3::convert(led_by_nan, 0.5f), 0.0);
  // Four samples lie at 0, 1/3, 2/3 and 1, so 2.5 falls halfway between 2/3 and 1, which is 5/6.
  EXPECT_DOUBLE_EQ(vst3::convert(led_by_nan, 2.5f), 5.0 / 6.0);
}

TEST(Vst3Plugin, StatesRoundTripThroughTheirFraming) {
  Vst3Home home("state");
  auto gain = load(GAIN);
  ASSERT_TRUE(gain);
  gain->control()->set_param(1, 0.5f);
  gain->control()->set_param(3, 2.0f);
  // Without this block the processor's state would still hold the old gain, because set_param only
  // queues the change.
  run_block(*gain);  // the processor takes the gain with its next block
  const auto saved = gain->control()->state();
  ASSERT_TRUE(saved);
  // Length 8 (the processor's double), its bytes, then the controller's own bytes.
  ASSERT_EQ(saved->size(), 4u + 8 + 4);
  // The length is four bytes, lowest first.
  EXPECT_EQ(std::vector<std::uint8_t>(saved->begin(), saved->begin() + 4), (std::vector<std::uint8_t>{8, 0, 0, 0}));
  EXPECT_EQ(std::string(saved->end() - 4, saved->end()), "ctl2");

  const vst3_tests::Vst3Log log(GAIN);
  auto restored = load(GAIN, *saved);
  ASSERT_TRUE(restored);
  const auto params = restored->control()->params();
  // The gain comes back through the processor's bytes and the mode through the controller's, so
  // the two checks cover both halves of the state.
  EXPECT_FLOAT_EQ(params[0].value, 0.5f);
  EXPECT_FLOAT_EQ(params[2].value, 2.0f);
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "controller-state ctl2"), lines.end());
  std::vector<float> left(8, 1.0f), right(8, 1.0f);
  restored->process(left, right);
  // The processor itself has to hold the restored gain, not just the controller's display of it.
  EXPECT_FLOAT_EQ(left[0], 0.5f);

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Three bytes are too few for the length field, and a length of 9 runs past the 8 bytes that
  // follow it. The last case is framed correctly, but the plugin itself refuses the 2 bytes.
  const std::vector<Case> cases = {
      {{1, 0, 0}, "The plugin's state is damaged"},
      {{9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, "The plugin's state is damaged"},
      {{2, 0, 0, 0, 1, 2}, "The plugin did not take its state"},
  };
  for (const Case& test : cases) {
    const auto result = restored->control()->set_state(test.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.text);
  }
  // The tone is its own controller: the component's bytes only.
  auto tone = load(TONE);
  const auto tone_state = tone->control()->state();
  ASSERT_TRUE(tone_state);
  // The 12 are the tag and the double that Tone writes; no controller bytes follow them.
  EXPECT_EQ(tone_state->size(), 4u + 12);
  EXPECT_TRUE(tone->control()->set_state(*tone_state));
}

TEST(Vst3Plugin, WithoutAControllerThereAreNoParametersOrEditor) {
  Vst3Home home("bare");
  auto bare = load(BARE);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->control()->params().empty());
  EXPECT_EQ(bare->control()->embed_view(nullptr, {}), std::nullopt);
  // With no controller to convert or take the value, this has to pass without effect.
  bare->control()->set_param(1, 0.5f);
  // More frames than the 4096 that the engine sets plugins up for, as the teardown test's log
  // shows. The bare effect copies its input, so samples on both sides of that mark must come out
  // as they went in.
  std::vector<float> left(5000, 0.25f), right(5000, 0.25f);
  left[4500] = 7.0f;
  bare->process(left, right);
  EXPECT_EQ(left[4000], 0.25f);
  EXPECT_EQ(left[4500], 7.0f);
}

TEST(Vst3Plugin, TakenDownInOrderOnTheMainThread) {
  Vst3Home home("teardown");
  const vst3_tests::Vst3Log log(GAIN);
  // Loading and dropping happen on another thread, yet the log must show initialize, activation
  // and terminate on the main one, so the engine has to carry them over.
  plugin_tests::off_main([] {
    auto gain = load(GAIN);
    ASSERT_TRUE(gain);
    auto control = gain->control();
    run_block(*gain);
    // The plugin goes before its control, so teardown has to work while a control still refers to
    // what is left.
    gain.reset();
    control.reset();
  });
  // Taking down mirrors setting up: processing stops before the processor is made inactive, both
  // sides disconnect, and the controller terminates before the processor. The processing lines say
  // "other" because starting and stopping it happen away from the main thread.
  const std::vector<std::string> expected = {
      "processor-initialize main",
      "controller-initialize Harmalux main",
      "processor-connect",
      "controller-connect",
      "handler given",
      "controller-component-state 8",
      "arrangements 1:3 1:3",
      "activate-bus 0 1 0 1",
      "activate-bus 0 0 0 1",
      "setup 4096 48000",
      "processor-active 1 main",
      "processing 1 other",
      "processing 0 other",
      "processor-active 0 main",
      "processor-disconnect",
      "controller-disconnect",
      "controller-terminate main",
      "processor-terminate main",
  };
  auto lines = log.lines();
  // The module's entry is not part of an instance's life, so its line is left out of the
  // comparison.
  std::erase(lines, "module-entry");
  std::erase(lines, "");
  EXPECT_EQ(lines, expected);
}

TEST(Vst3Plugin, ProcessingAllocatesNothing) {
  Vst3Home home("alloc");
  auto gain = load(GAIN);
  auto tone = load(TONE);
  ASSERT_TRUE(gain && tone);
  auto control = gain->control();
  control->prepare_automation(2);
  // Builds the table and the ranges before counting starts, since set_param depends on them and
  // may not allocate later.
  static_cast<void>(control->params());
  std::vector<float> left(256, 0.1f), right(256, 0.1f);
  gain->process(left, right);  // the first block starts processing, which our plugins log
  tone->process(left, right);
  // From here to the end of the test, allocations on this thread are counted.
  const harmalux::testing::AudioThreadScope audio;
  for (int block = 0; block < 50; ++block) {
    // 64 changes stay below the limit of 128, and one note with 128 note-offs stays below 512, so
    // every item takes the full path and none is dropped early.
    for (int i = 0; i < 64; ++i) control->set_param(i % 2 == 0 ? 2 : 1, 100.0f + static_cast<float>(i));
    tone->note(60, 100);
    tone->all_notes_off();
    gain->process(left, right);
    tone->process(left, right);
  }
  EXPECT_EQ(audio.counted().allocations, 0u);
  // Frees are counted too, since releasing memory on the audio thread can block just as allocating
  // can.
  EXPECT_EQ(audio.counted().frees, 0u);
}

}  // namespace

namespace {

using vst3_tests::failing;

// Each step of a load that can fail gives its text and leaves nothing behind: what was initialised
// is terminated and every reference let go.
TEST(Vst3Plugin, LoadFailuresAtEachStep) {
  Vst3Home home("failing", {"failing"});
  static_cast<void>(vst3::scan());
  const vst3_tests::Vst3Log log(failing(3));
  struct Case {
    int which;
    std::string text;
    std::vector<std::string> lines;
  };
  // The expected lines show how far each load got. The first two give no component to clean up;
  // the third refuses to initialise, so it is released without terminate; the last two were
  // initialised and must be terminated before their release.
  const std::vector<Case> cases = {
      {1, failing(1) + " could not be created", {}},
      {2, "No component", {}},
      {3, failing(3) + " would not start", {"component-released"}},
      {4, "The plugin makes no sound", {"component-terminate", "component-released"}},
      {5, failing(5) + " would not switch on", {"component-terminate", "component-released"}},
  };
  // The log grows over all cases, so each one compares only the lines added since the case before
  // it.
  std::size_t seen = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.which);
    const auto plugin = plugins::load(failing(test.which), 48000, std::nullopt);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error(), test.text);
    const auto lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), test.lines);
    seen = lines.size();
  }
  // A separate controller that refuses to start is let go; the plugin loads without one.
  auto plugin = load(failing(6));
  ASSERT_TRUE(plugin);
  // The load succeeds, and the refused controller shows only as an empty parameter list.
  EXPECT_TRUE(plugin->control()->params().empty());
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "controller-released"), lines.end());
}

// A module whose entry ran is let go through ModuleExit before it is closed, whatever failed.
TEST(Vst3Plugin, ModulesThatCannotBeUsedAreExitedBeforeTheyClose) {
  Vst3Home home("broken", {"broken_entry_refuses", "broken_no_factory", "broken_null_factory"});
  const fs::path module_log = home.root / "module.log";
  // Tells the broken modules where to write their entry and exit lines, since no instance ever
  // exists that could log them.
  home.env.set("HARMALUX_TEST_MODULE_LOG", module_log.string());
  struct Case {
    std::string bundle;
    std::string text;
  };
  for (const Case& test : std::vector<Case>{{"broken_entry_refuses", "{} would not start"},
                                            {"broken_no_factory", "{} is not a VST3 plugin"},
                                            {"broken_null_factory", "{} offers no plugins"}}) {
    SCOPED_TRACE(test.bundle);
    // Each bundle starts with an empty log, so the two lines read below are its own.
    fs::remove(module_log);
    const fs::path bundle = home.vst3_folder() / (test.bundle + ".vst3");
    const auto module = vst3::load_module(bundle);
    ASSERT_FALSE(module);
    // fmt::runtime is needed because the format text comes from the table and can't be checked at
    // compile time.
    EXPECT_EQ(module.error(), fmt::format(fmt::runtime(test.text), bundle.string()));
    std::ifstream in(module_log);
    // Exit is called exactly once, even for the module whose entry refused.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "entry\nexit\n");
  }
}

// A factory that registered its class with UTF-16 information only: listed and loaded by that name.
TEST(Vst3Plugin, ClassesKnownOnlyInUtf16AreListed) {
  Vst3Home home("unicode", {"unicode"});
  const std::string name = "T\u00EBst \u00DCn\u00EFcode Gain \u266A \U0001D11E";
  // The UTF-16 name must arrive as UTF-8, including the last character, which takes four bytes
  // there.
  EXPECT_EQ(vst3::scan(), (std::vector<PluginInfo>{{vst3_tests::UNICODE, name, "Harmalux T\u00E9sts", "effect", "vst3"}}));
  auto plugin = load(vst3_tests::UNICODE);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->info().name, name);
  // The sides differ, so swapped channels or one copied over the other would fail the checks
  // below.
  std::vector<float> left(64, 0.5f), right(64, 1.0f);
  plugin->process(left, right);
  EXPECT_FLOAT_EQ(left[0], 0.25f);
  EXPECT_FLOAT_EQ(right[63], 0.5f);
}

struct MonoSeen {
  int inputs = 0;
  int outputs = 0;
  int changes = 0;
  double last = 0;
};
// Reads what the mono plugin recorded. Without the probe function every field stays 0.
MonoSeen mono_seen() {
  using Read = void (*)(int*, int*, int*, double*);
  MonoSeen seen;
  if (auto read = vst3_tests::probe<Read>(vst3_tests::MONO, "harmalux_test_mono")) {
    read(&seen.inputs, &seen.outputs, &seen.changes, &seen.last);
  }
  return seen;
}

// A plugin that refuses stereo keeps its own arrangement: its one channel gets the lane's two mixed,
// and what it gives is heard on both sides.
TEST(Vst3Plugin, AMonoEffectGetsOneChannelAndIsHeardOnBoth) {
  Vst3Home home("mono", {"mono"});
  const vst3_tests::Vst3Log log(vst3_tests::MONO);
  auto mono = load(vst3_tests::MONO);
  ASSERT_TRUE(mono);
  // Only the left side carries a signal, so the result tells mixes apart: the mean gives 0.25 at
  // half volume, while a sum or the left side alone would give 0.5.
  std::vector<float> left(64, 1.0f), right(64, 0.0f);
  mono->process(left, right);
  EXPECT_FLOAT_EQ(left[0], 0.25f);  // the mean 0.5, at half volume
  EXPECT_FLOAT_EQ(right[63], 0.25f);
  const MonoSeen seen = mono_seen();
  EXPECT_EQ(seen.inputs, 1);
  EXPECT_EQ(seen.outputs, 1);
  const auto lines = log.lines();
  // The first request is refused, and the next line of interest shows the plugin's own arrangement
  // being accepted.
  EXPECT_NE(std::ranges::find(lines, "arrangements refused"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "arrangements mono"), lines.end());
}

// A volume whose normalized 0 is −∞ dB: automation on the audio thread never hands the plugin a
// value that is not a finite number, through the plain range or the table.
TEST(Vst3Plugin, AutomationNeverQueuesANonFiniteValue) {
  Vst3Home home("infinite", {"mono"});
  auto mono = load(vst3_tests::MONO);
  ASSERT_TRUE(mono);
  auto control = mono->control();
  const auto params = control->params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].min, -std::numeric_limits<float>::infinity());
  // Only set_param runs as the audio thread; the block and the probe come after the mark is taken
  // back.
  auto automate = [&](float plain) {
    harmalux::mark_audio_thread(true);
    control->set_param(1, plain);
    harmalux::mark_audio_thread(false);
    run_block(*mono);
    return mono_seen();
  };
  // With no table yet, the position of −6 between −∞ and 0 is infinity divided by infinity, not a
  // number, so nothing may be queued.
  EXPECT_EQ(automate(-6.0f).changes, 0) << "through the range, −∞ to 0";
  // Samples the curve off the audio thread, which gives finite points to convert between from here
  // on.
  control->prepare_automation(1);
  EXPECT_EQ(automate(-200.0f).changes, 0) << "through the table, below its lowest finite point";
  const MonoSeen seen = automate(-6.0f);
  EXPECT_EQ(seen.changes, 1);
  // −6 dB is a gain of 10^(−6/20), about 0.501, and the tolerance covers the table's interpolation
  // between samples.
  EXPECT_NEAR(seen.last, 0.501, 0.002);
}

}  // namespace
