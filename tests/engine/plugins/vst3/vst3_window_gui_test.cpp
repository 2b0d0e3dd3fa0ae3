// Editor windows under X11: VST3 editors embedded at their size, two windows of one plugin, closing
// them, plugins without an editor, and the Audio Unit parameter panel.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "../au/au_test_units.h"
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

std::pair<int, int> size_of(GtkWidget* window) {
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(window, &width, &height);
  return {width, height};
}

std::unique_ptr<plugins::NativePlugin> load(const std::string& id) {
  auto plugin = plugins::load(id, 48000, std::nullopt);
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

class PluginWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(PluginWindows, Vst3EditorsOpenAtTheirSizeAndGoWhenClosed) {
  Vst3Home home("windows");
  auto gain = load(vst3_tests::GAIN);
  ASSERT_TRUE(gain);
  const vst3_tests::Vst3Log log(vst3_tests::GAIN);
  auto first = harmalux_app::plugin_window::open(gain->control(), std::string("Gain\0 editor", 12));
  ASSERT_TRUE(first) << first.error();
  settle();
  EXPECT_EQ(size_of(*first), std::pair(640, 480));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(*first)), "Gain editor");
  EXPECT_TRUE(gtk_widget_get_visible(*first));

  // A second window takes the editor over; closing the first leaves it alone.
  auto second = harmalux_app::plugin_window::open(gain->control(), "Gain again");
  ASSERT_TRUE(second);
  settle();
  gtk_window_close(GTK_WINDOW(*first));
  settle();
  std::vector<std::string> expected = {"attached X11EmbedWindowID main", "removed main", "attached X11EmbedWindowID main"};
  EXPECT_EQ(log.lines(), expected);
  gtk_window_close(GTK_WINDOW(*second));
  settle();
  expected.push_back("removed main");
  EXPECT_EQ(log.lines(), expected);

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
