// Our test plugins loaded into this process: how blocks, notes and parameter changes reach them,
// their parameters, states and editors, the load texts, and where they are taken down.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/plugins/bundles.h"
#include "engine/plugins/clap/clap_library.h"
#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/clap/clap_plugin.h"
#include "engine/plugins/native_plugin.h"
#include "plugin_test_kit.h"

namespace {

namespace fs = std::filesystem;
using native_engine::plugins::NativePlugin;
using native_engine::plugins::ParamInfo;
using plugin_tests::PrivateHome;

// Reports a failed load and returns null. EXPECT is used because ASSERT cannot return from a
// function with a result, so callers assert the pointer before using it.
std::unique_ptr<NativePlugin> load(const std::string& id, std::optional<std::vector<std::uint8_t>> state = {}) {
  auto plugin = native_engine::plugins::load(id, 48000, std::move(state));
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

// The failure's text, or "" on success.
template <class T>
std::string failure_of(const std::expected<T, std::string>& result) {
  return result ? "" : result.error();
}


// One block over constant input; returns the block's samples.
std::vector<float> block(NativePlugin& plugin, std::size_t left_frames, std::size_t right_frames, float input = 1.0f) {
  // The plugin works in place on these two buffers. Their lengths may differ, which lets a test
  // check how uneven slices are handled.
  std::vector<float> left(left_frames, input);
  std::vector<float> right(right_frames, input);
  plugin.process(left, right);
  return left;
}

TEST(ClapInstance, LoadTexts) {
  PrivateHome home("load-texts", {"tone", "quirks"});
  static_cast<void>(native_engine::plugins::scan());
  const plugin_tests::PluginLog quirks_log("harmalux.test.nodesc");
  struct Case {
    std::string id;
    std::string text;
  };
  // The prefix is matched with its case, so "CLAP:" counts as unknown. CLAP ids are shown without
  // their prefix but the VST3 one with it, and an empty CLAP id leaves two spaces in the text.
  const std::vector<Case> cases = {
      {"clap", "No plugin clap on this computer"},
      {"CLAP:harmalux.test.tone", "No plugin CLAP:harmalux.test.tone on this computer"},
      {"vst3:0123", "The plugin vst3:0123 is not installed on this computer"},
      {"clap:", "The plugin  is not installed on this computer"},
      {"clap:harmalux.test.none", "The plugin harmalux.test.none is not installed on this computer"},
      {"clap:harmalux.test.nodesc", "harmalux.test.nodesc could not be created"},
      {"clap:harmalux.test.initfails", "harmalux.test.initfails would not start"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.id);
    // The engine's own load is called here because the helper above would count the expected
    // failure as a test failure.
    const auto plugin = native_engine::plugins::load(test.id, 48000, std::nullopt);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error(), test.text);
  }
  // Calling the CLAP loader directly skips the choice of format by prefix, so its own check of the
  // id is what answers.
  const auto not_clap = native_engine::plugins::clap::ClapPlugin::load("CLAP:x", 48000);
  ASSERT_FALSE(not_clap);
  EXPECT_EQ(not_clap.error(), "Not a CLAP id: CLAP:x");
  // A plugin without a descriptor, like one whose init fails, is destroyed, not read.
  const auto quirks = quirks_log.lines();
  EXPECT_NE(std::ranges::find(quirks, "destroy harmalux.test.nodesc main=1 audio=0 real-main=1"), quirks.end());
  EXPECT_NE(std::ranges::find(quirks, "destroy harmalux.test.initfails main=1 audio=0 real-main=1"), quirks.end());

  // Two instances of one plugin share one library.
  auto first = load("clap:harmalux.test.tone");
  auto second = load("clap:harmalux.test.tone");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->info(), (native_engine::plugins::PluginInfo{"clap:harmalux.test.tone", "Test Tone", "Harmalux Tests",
                                                             "instrument", "clap"}));
  auto& registry = native_engine::plugins::clap::registry();
  // The registry is shared, so its lock is held while counting. Both instances are still alive
  // here, so a second library would show up as a second entry.
  const std::scoped_lock lock(registry.mutex);
  EXPECT_EQ(std::ranges::count_if(registry.libraries,
                                  [&](const auto& entry) { return entry.first.ends_with("tone.clap"); }),
            1);
}

TEST(ClapInstance, BlocksNotesAndChangesReachThePluginAsPromised) {
  PrivateHome home("blocks", {"quirks"});
  static_cast<void>(native_engine::plugins::scan());
  const plugin_tests::PluginLog log("harmalux.test.slowstart");
  auto plugin = load("clap:harmalux.test.slowstart");
  ASSERT_TRUE(plugin);
  const auto control = plugin->control();
  // Asking twice gives the same control object, not a new one for each call.
  EXPECT_EQ(control.get(), plugin->control().get());

  // Until the plugin starts processing, blocks pass untouched and what waits keeps waiting.
  plugin->note(60, 100);
  control->set_param(3, 0.5f);
  // The plugin refuses its first two starts, so these blocks come back as the 1.0 that went in.
  // The third start succeeds, and 2.0 shows that the plugin ran.
  EXPECT_EQ(block(*plugin, 128, 128), std::vector<float>(128, 1.0f));
  EXPECT_EQ(block(*plugin, 128, 128), std::vector<float>(128, 1.0f));
  EXPECT_EQ(block(*plugin, 128, 128), std::vector<float>(128, 2.0f));

  // The shorter slice sets the block; no more than 4096 frames; the rest is left as it was.
  std::vector<float> left = block(*plugin, 100, 64);
  EXPECT_EQ(std::count(left.begin(), left.begin() + 64, 2.0f), 64);
  EXPECT_EQ(std::count(left.begin() + 64, left.end(), 1.0f), 36);
  // 4096 of the 5000 frames are processed and the last 904 keep their input; they are not passed
  // on in a second round.
  left = block(*plugin, 5000, 5000);
  EXPECT_EQ(std::count(left.begin(), left.begin() + 4096, 2.0f), 4096);
  EXPECT_EQ(std::count(left.begin() + 4096, left.end(), 1.0f), 5000 - 4096);

  // At most 512 events of each kind per block; changes beyond the ring's 1024 slots are dropped.
  for (int i = 0; i < 1100; ++i) control->set_param(1, static_cast<float>(i));
  // The first of these blocks carries 512 of the 1100 changes; the second is there to show that
  // nothing is left over for it.
  static_cast<void>(block(*plugin, 64, 64));
  static_cast<void>(block(*plugin, 64, 64));
  for (int i = 0; i < 400; ++i) plugin->note(static_cast<std::uint8_t>(i % 128), 90);
  plugin->all_notes_off();
  // The notes alone would make 400 events, so the 512 logged for this block include at least 112
  // from all_notes_off.
  static_cast<void>(block(*plugin, 64, 64));

  std::vector<std::string> blocks;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("block") || line.starts_with("refused")) blocks.push_back(line);
  }
  // The first number is the running frame position: 128 + 64 = 192, then 192 + 4096 = 4288.
  // Refused blocks do not advance it. After the frame count come the parameter changes and then
  // the notes, so the first block holds the one change and the one note that waited through both
  // refusals.
  EXPECT_EQ(blocks, (std::vector<std::string>{
                        "refused to start", "refused to start", "block 0 128 1 1 inputs=1", "block 128 64 0 0 inputs=1",
                        "block 192 4096 0 0 inputs=1", "block 4288 64 512 0 inputs=1", "block 4352 64 0 0 inputs=1",
                        "block 4416 64 0 512 inputs=1"}));

  // Without a process function the output stays silent.
  auto silent = load("clap:harmalux.test.noprocess");
  ASSERT_TRUE(silent);
  // Unlike a plugin that has not started yet, this one does not let the input of 1.0 through: the
  // buffers are overwritten with zeros.
  EXPECT_EQ(block(*silent, 32, 32), std::vector<float>(32, 0.0f));
}

TEST(ClapInstance, ParametersAndStateRoundTrip) {
  PrivateHome home("state", {"gain", "tone"});
  // No scan is run first in this test, so the load has to find the newly installed bundle by
  // itself.
  auto gain = load("clap:harmalux.test.gain");
  ASSERT_TRUE(gain);
  const auto control = gain->control();
  EXPECT_EQ(control->params(), (std::vector<ParamInfo>{{0, "Gain", 0, 2, 1, 1, ""}}));  // hidden and read-only left out

  control->set_param(0, 0.25f);
  // The waiting change applies to this very block: 0.5 in times a gain of 0.25 gives 0.125.
  EXPECT_EQ(block(*gain, 16, 16, 0.5f), std::vector<float>(16, 0.125f));
  EXPECT_EQ(control->params().at(0).value, 0.25f);

  const auto state = control->state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 12u);
  EXPECT_EQ(std::memcmp(state->data(), "GAIN", 4), 0);

  auto restored = load("clap:harmalux.test.gain", state);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->control()->params().at(0).value, 0.25f);
  // No parameter is set on this instance, so 1.0 coming out as 0.25 proves that the state reached
  // the processing and not just the reported value.
  EXPECT_EQ(block(*restored, 8, 8), std::vector<float>(8, 0.25f));

  // The tag is right but only 5 of the 12 bytes are there, so a check of the tag alone would not
  // catch it.
  const std::vector<std::uint8_t> damaged = {'G', 'A', 'I', 'N', 1};
  EXPECT_EQ(failure_of(control->set_state(damaged)), "The plugin did not take its state");
  // An empty vector is still a state to restore, unlike nullopt, which means none was given. The
  // plugin refuses it and the whole load fails, so no instance with default settings is returned.
  const auto refused = native_engine::plugins::load("clap:harmalux.test.gain", 48000, std::vector<std::uint8_t>{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The plugin did not take its state");

  auto tone = load("clap:harmalux.test.tone");
  ASSERT_TRUE(tone);
  EXPECT_FALSE(tone->control()->state());
  // The bytes are a valid state of the gain plugin; the text differs from the refusal above
  // because this plugin has no state support at all.
  EXPECT_EQ(failure_of(tone->control()->set_state(*state)), "This plugin keeps no state");
  EXPECT_TRUE(tone->control()->params().empty());
}

TEST(ClapInstance, EditorsForX11Parents) {
  PrivateHome home("editor", {"editor"});
  static_cast<void>(native_engine::plugins::scan());
  const plugin_tests::PluginLog log("harmalux.test.gui.small");
  auto small = load("clap:harmalux.test.gui.small");
  auto large = load("clap:harmalux.test.gui.large");
  ASSERT_TRUE(small && large);
  // An X11 parent is a window number carried in a pointer's type, not an address, so it must not
  // be dereferenced.
  void* parent = reinterpret_cast<void*>(std::uintptr_t{0x2a00017});
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(small->control()->embed_view(parent, {}), (Size{{200u, 100u}}));
  // Embedding again while a view is open destroys the old view first and then creates a new one,
  // as the expected lines below show.
  EXPECT_EQ(small->control()->embed_view(parent, {}), (Size{{200u, 100u}}));
  EXPECT_EQ(large->control()->embed_view(parent, {}), (Size{{800u, 600u}}));
  large->control()->release_view();
  // Releasing twice is allowed: the second call finds no view, and the log holds just one
  // "destroy-view" for this editor.
  large->control()->release_view();

  const std::vector<std::string> view_lines = [&] {
    std::vector<std::string> kept;
    for (const std::string& line : log.lines()) {
      // Lines about the instance itself are left out. The longer prefix "destroy harmalux"
      // matters, since plain "destroy" would also drop the "destroy-view" lines.
      if (!line.starts_with("destroy harmalux") && !line.starts_with("deactivate")) kept.push_back(line);
    }
    return kept;
  }();
  // The log prints the window number in decimal, so 0x2a00017 appears as 44040215.
  const std::string parent_line = "parent x11 " + std::to_string(0x2a00017);
  const std::string create_line = "create-view x11 main=1 audio=0 real-main=1";
  EXPECT_EQ(view_lines, (std::vector<std::string>{create_line, parent_line, "show", "destroy-view", create_line, parent_line,
                                                  "show", create_line, parent_line, "show", "destroy-view"}));
  small.reset();  // its open view is destroyed with it
  EXPECT_EQ(log.lines().back(), "destroy harmalux.test.gui.small main=1 audio=0 real-main=1");
  const auto lines = log.lines();
  // The view goes before the instance: one line stands between "destroy-view" and the final
  // "destroy".
  EXPECT_EQ(lines[lines.size() - 3], "destroy-view");
}

// Created on the main thread for a loader elsewhere; processing stops where the player is dropped;
// the instance goes down on the main thread once the last control lets go.
TEST(ClapInstance, CreatedAndTakenDownOnTheMainThread) {
  PrivateHome home("threads", {"tone"});
  static_cast<void>(native_engine::plugins::scan());
  const plugin_tests::PluginLog log("harmalux.test.tone");
  plugin_tests::off_main([&] {
    auto tone = load("clap:harmalux.test.tone");
    ASSERT_TRUE(tone);
    // Holding the control keeps the instance alive after the player is dropped, which separates
    // stopping from destruction in the log.
    auto control = tone->control();
    tone->note(60, 127);
    EXPECT_EQ(block(*tone, 4, 4), std::vector<float>(4, 0.5f));
    tone.reset();
    // The stop is already logged when reset returns, and real-main=0 shows it ran on the dropping
    // thread without a trip to the main one.
    EXPECT_EQ(log.lines().back(), "stop main=0 audio=1 real-main=0");
    // This lets go of the last owner; the deactivate and destroy lines that follow both carry
    // real-main=1, though the release happens on another thread.
    control.reset();
  });
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                         "create main=1 audio=0 real-main=1",
                                         "process main=0 audio=1 inputs=0",
                                         "stop main=0 audio=1 real-main=0",
                                         "deactivate harmalux.test.tone main=1 audio=0 real-main=1",
                                         "destroy harmalux.test.tone main=1 audio=0 real-main=1",
                                     }));
}

// When the main thread no longer takes work, nothing waits for ever and nothing half-done escapes.
TEST(ClapInstance, WhenTheMainThreadIsGoneCallsGiveUp) {
  PrivateHome home("quitting", {"gain"});
  std::unique_ptr<NativePlugin> gain;
  plugin_tests::off_main([&] { gain = load("clap:harmalux.test.gain"); });
  // This assertion comes before the switch below is set, so an early return here cannot leave it
  // on for later tests.
  ASSERT_TRUE(gain);
  const auto control = gain->control();
  plugin_tests::drop_jobs = true;
  plugin_tests::off_main([&] {
    // Loading needs the main thread, so with its work dropped the call returns an error instead of
    // blocking.
    const auto loaded = native_engine::plugins::load("clap:harmalux.test.gain", 48000, std::nullopt);
    EXPECT_EQ(failure_of(loaded), "The app is quitting");
    EXPECT_TRUE(control->params().empty());
    EXPECT_FALSE(control->state());
    EXPECT_EQ(failure_of(control->set_state(std::vector<std::uint8_t>{})), "The app is quitting");
    // Automation still reaches the plugin: set_param never needs the main thread.
    control->set_param(0, 0.5f);
    EXPECT_EQ(block(*gain, 4, 4), std::vector<float>(4, 0.5f));
  });
  // The switch is global and has to be turned back before the gain and its control go out of
  // scope, since taking the instance down needs the main thread too.
  plugin_tests::drop_jobs = false;
}

}  // namespace

namespace {

// An instrument that declares a stereo input (while not active, as the standard has it) and reads
// it gets a buffer there, holding silence; the host's url it is told is the site setting.
TEST(ClapInstance, AnInstrumentThatDeclaresAnInputGetsSilenceThere) {
  PrivateHome home("input-synth", {"inputsynth"});
  // Set before the load, because the plugin logs the address when it is created. The expected line
  // has no trailing slash, so the host must remove it.
  home.env.set("HARMALUX_SITE_URL", "https://studio.example/");
  const plugin_tests::PluginLog log("harmalux.test.input-synth");
  static_cast<void>(native_engine::plugins::scan());
  auto synth = load("clap:harmalux.test.input-synth");
  ASSERT_TRUE(synth);
  synth->note(60, 127);
  const auto heard = block(*synth, 256, 256, 0.25f);
  EXPECT_FLOAT_EQ(heard[0], 0.5f);  // the note alone: the lane's samples never reach its input
  EXPECT_FLOAT_EQ(heard[255], 0.5f);

  using Read = void (*)(std::uint32_t*, std::uint32_t*, float*);
  const auto bundle = native_engine::plugins::clap::bundle_of("harmalux.test.input-synth");
  ASSERT_TRUE(bundle);
  // RTLD_NOLOAD returns a handle only if the library is already open, so the function found below
  // reads the values of the copy the synth runs in. The handle still counts as a reference and
  // needs its own dlclose.
  void* library = ::dlopen(bundle->c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto read = reinterpret_cast<Read>(::dlsym(library, "harmalux_test_input"));
  std::uint32_t inputs = 0;
  std::uint32_t channels = 0;
  // The starting values differ from the expected ones, so a call that wrote nothing could not pass
  // the checks.
  float peak = 1;
  read(&inputs, &channels, &peak);
  ::dlclose(library);
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(peak, 0.0f);
  EXPECT_EQ(log.lines().front(), "create url=https://studio.example");
  EXPECT_EQ(std::ranges::count(log.lines(), "ports asked while active"), 0);
}

// Plugins in the folders of CLAP_PATH are found after the two usual folders.
TEST(ClapInstance, ClapPathFoldersAreSearchedToo) {
  PrivateHome home("clap-path");
  const fs::path extra = home.root / "extra";
  fs::create_directories(extra);
  fs::copy_file(plugin_tests::built_clap("gain"), extra / "gain.clap");
  // The leading colon makes an empty entry, and the folder "missing" does not exist.
  home.env.set("CLAP_PATH", ":" + (home.root / "missing").string() + ":" + extra.string());
  const auto folders = native_engine::plugins::plugin_folders("clap");
  // Two usual folders plus two from the variable: the empty entry is skipped, while the missing
  // folder keeps its place at index 2, which puts the extra one at index 3.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], home.root / "home" / ".clap");
  EXPECT_EQ(folders[1], fs::path("/usr/lib/clap"));
  EXPECT_EQ(folders[3], extra);
  const auto found = native_engine::plugins::clap::scan();
  EXPECT_NE(std::ranges::find(found, std::string("clap:harmalux.test.gain"), &native_engine::plugins::PluginInfo::id),
            found.end());
  // CLAP_PATH is still set here, yet the VST3 list holds just its own three folders.
  EXPECT_EQ(native_engine::plugins::plugin_folders("vst3"),
            (std::vector<fs::path>{home.root / "home" / ".vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"}));
}

}  // namespace
