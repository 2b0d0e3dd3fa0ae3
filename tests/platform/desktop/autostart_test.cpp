// Opening at login: the autostart entry appears, names the program and goes again.
#include "platform/desktop/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scoped_env.h"
#include "test_paths.h"

namespace native_engine::platform {
namespace {

TEST(Autostart, TheEntryAppearsAndGoes) {
  const auto config = harmalux::testing::scratch_dir("autostart");
  harmalux::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.string());
  const AutostartEntry entry{"com.harmalux.desktop", "Harmalux Engine", "/opt/harmalux app/harmalux-app"};
  const auto file = config / "autostart" / "com.harmalux.desktop.desktop";
  EXPECT_EQ(autostart_file(entry), file);
  EXPECT_FALSE(autostart_enabled(entry));

  ASSERT_TRUE(enable_autostart(entry));
  EXPECT_TRUE(autostart_enabled(entry));
  std::ifstream in(file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Harmalux Engine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/harmalux app/harmalux-app\"\n"), std::string::npos) << text;

  ASSERT_TRUE(enable_autostart(entry)) << "enabling twice is fine";
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(autostart_enabled(entry));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(disable_autostart(entry)) << "disabling what is off is fine";
}

}  // namespace
}  // namespace native_engine::platform
