// Editor windows under X11: VST3 and CLAP editors embedded at their size, two windows of one plugin,
// closing them and unloading the plugin, an editor living on the host's run loop, plugins without an
// editor, and the Audio Unit parameter panel.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "../au/au_test_units.h"
#include "app/plugin_event_loop.h"
#include "app/plugin_window.h"
#include "engine/plugins/native_plugin.h"
#include "vst3_test_kit.h"

namespace {

namespace plugins = native_engine::plugins;
using vst3_tests::Vst3Home;

void settle() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(2000);
  }
}

// Runs the main loop until the condition holds (or a generous limit passes).
bool run_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

std::pair<int, int> size_of(GtkWidget* window) {
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(window, &width, &height);
  return {width, height};
}

// Set when the window is destroyed.
std::shared_ptr<bool> watch_destroyed(GtkWidget* window) {
  auto destroyed = std::make_shared<bool>(false);
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          **static_cast<std::shared_ptr<bool>*>(data) = true;
                        }),
                        new std::shared_ptr<bool>(destroyed),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); },
                        GConnectFlags(0));
  return destroyed;
}

std::unique_ptr<plugins::NativePlugin> load(const std::string& id) {
  auto plugin = plugins::load(id, 48000, std::nullopt);
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

class PluginWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    harmalux_app::install_plugin_event_loop();
  }
};

TEST_F(PluginWindows, Vst3EditorsOpenAtTheirSizeAndGoWhenClosed) {
  Vst3Home home("windows");
  auto gain = load(vst3_tests::GAIN);
  ASSERT_TRUE(gain);
  const vst3_tests::Vst3Log log(vst3_tests::GAIN);
  auto first = harmalux_app::plugin_window::open(gain->control(), std::string("Gain\0 editor", 12));
  ASSERT_TRUE(first) << first.error();
  const auto first_destroyed = watch_destroyed(*first);
  settle();
  EXPECT_EQ(size_of(*first), std::pair(640, 480));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(*first)), "Gain editor");
  EXPECT_TRUE(gtk_widget_get_visible(*first));

  // A second window takes the editor over, and the first one, left empty, closes.
  auto second = harmalux_app::plugin_window::open(gain->control(), "Gain again");
  ASSERT_TRUE(second);
  settle();
  EXPECT_TRUE(*first_destroyed);
  std::vector<std::string> expected = {"attached X11EmbedWindowID main", "removed main", "attached X11EmbedWindowID main"};
  EXPECT_EQ(log.lines(), expected);
  gtk_window_close(GTK_WINDOW(*second));
  expected.push_back("removed main");
  EXPECT_TRUE(run_until([&] { return log.lines().size() >= expected.size(); }));
  EXPECT_EQ(log.lines(), expected);

  // When the plugin goes, so does its editor's window.
  auto third = harmalux_app::plugin_window::open(gain->control(), "Gain once more");
  ASSERT_TRUE(third);
  const auto third_destroyed = watch_destroyed(*third);
  settle();
  gain.reset();
  settle();
  EXPECT_TRUE(*third_destroyed);
  expected.insert(expected.end(), {"attached X11EmbedWindowID main", "removed main"});
  auto lines = log.lines();
  lines.resize(std::min(lines.size(), expected.size()));
  EXPECT_EQ(lines, expected);

  auto small = load(vst3_tests::SMALL);
  auto small_window = harmalux_app::plugin_window::open(small->control(), "Small");
  ASSERT_TRUE(small_window);
  EXPECT_EQ(size_of(*small_window), std::pair(200, 100));
  gtk_widget_destroy(*small_window);

  auto bare = load(vst3_tests::BARE);
  const auto none = harmalux_app::plugin_window::open(bare->control(), "Bare");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "This plugin shows no window");
  settle();
}

// A CLAP editor is taken over by a second window as a VST3 one is: the first window closes, and the
// last one closes when the plugin goes.
TEST_F(PluginWindows, ClapEditorWindowsFollowTheirEditor) {
  plugin_tests::PrivateHome home("clap-windows", {"editor"});
  static_cast<void>(plugins::scan());
  const plugin_tests::PluginLog log("harmalux.test.gui.large");
  auto editor = load("clap:harmalux.test.gui.large");
  ASSERT_TRUE(editor);
  auto first = harmalux_app::plugin_window::open(editor->control(), "Large");
  ASSERT_TRUE(first) << first.error();
  const auto first_destroyed = watch_destroyed(*first);
  EXPECT_EQ(size_of(*first), std::pair(800, 600));
  auto second = harmalux_app::plugin_window::open(editor->control(), "Large again");
  ASSERT_TRUE(second);
  const auto second_destroyed = watch_destroyed(*second);
  EXPECT_TRUE(run_until([&] { return *first_destroyed; }));
  EXPECT_FALSE(*second_destroyed);
  editor.reset();
  EXPECT_TRUE(run_until([&] { return *second_destroyed; }));
  EXPECT_EQ(std::ranges::count(log.lines(), "destroy-view"), 2);
}

// An editor that lives on its frame's run loop: its timer and descriptor are served by the main
// loop, it resizes its window, and the edit it performs reaches the processor through the ring.
TEST_F(PluginWindows, AnEditorLivesOnTheHostsRunLoop) {
  Vst3Home home("run-loop", {"runloop"});
  auto plugin = load(vst3_tests::RUNLOOP);
  ASSERT_TRUE(plugin);
  const vst3_tests::Vst3Log log(vst3_tests::RUNLOOP);
  auto window = harmalux_app::plugin_window::open(plugin->control(), "Run loop");
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(size_of(*window), std::pair(400, 300));
  ASSERT_TRUE(run_until([&] {
    const auto lines = log.lines();
    return has(lines, "size 320 240 main") && has(lines, "descriptor main");
  })) << testing::PrintToString(log.lines());
  EXPECT_EQ(size_of(*window), std::pair(320, 240));
  EXPECT_TRUE(has(log.lines(), "timer main"));
  EXPECT_TRUE(has(log.lines(), "resize 0"));

  std::vector<float> left(64, 1.0f), right(64, 1.0f);
  plugin->process(left, right);
  EXPECT_FLOAT_EQ(left[0], 0.25f);
  EXPECT_EQ(vst3_tests::probe<double (*)()>(vst3_tests::RUNLOOP, "harmalux_test_gain")(), 0.25);

  gtk_window_close(GTK_WINDOW(*window));
  EXPECT_TRUE(run_until([&] { return has(log.lines(), "removed main"); }));
}

TEST_F(PluginWindows, AnAudioUnitShowsOurParameterPanel) {
  au_tests::register_test_units();
  auto gain = load("au:aufx:gain:?lx ");
  ASSERT_TRUE(gain);
  auto window = harmalux_app::plugin_window::open(gain->control(), "AU Gain");
  ASSERT_TRUE(window) << window.error();
  settle();
  const auto [width, height] = size_of(*window);
  EXPECT_GE(width, 50);
  EXPECT_GE(height, 50);
  EXPECT_NE(std::pair(width, height), std::pair(480, 320));
  gtk_window_close(GTK_WINDOW(*window));
  settle();
}

}  // namespace
