// An editor window needs a display: without one open, it says so in this system's words.
#include <gtest/gtest.h>

#include "platform/desktop/plugin_window.h"

namespace {

TEST(PluginWindow, WithoutADisplayThereIsNoWindow) {
  const auto window = native_engine::platform::plugin_window::new_window("Editor", 600, 400);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "No display");
}

}  // namespace
