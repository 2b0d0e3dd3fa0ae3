// Opening at login: the autostart entry appears, names the program and goes again.
#include "platform/desktop/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"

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

// What a desktop reads from the entry's Exec line when it starts it without files: the string value
// unescaped, field codes expanded ("%%" is "%", any other is dropped), then split and unquoted as a
// shell would.
std::string program_read_back(const AutostartEntry& entry) {
  GKeyFile* file = g_key_file_new();
  std::string program;
  if (g_key_file_load_from_file(file, autostart_file(entry).c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    const std::string value = exec != nullptr ? exec : "";
    g_free(exec);
    std::string line;
    for (std::size_t at = 0; at < value.size(); ++at) {
      if (value[at] != '%') {
        line += value[at];
      } else if (++at < value.size() && value[at] == '%') {
        line += '%';
      }
    }
    gchar** argv = nullptr;
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
      if (g_strv_length(argv) == 1) program = argv[0];
      g_strfreev(argv);
    }
  }
  g_key_file_free(file);
  return program;
}

// The desktop starts what the entry names, even from a folder whose name holds the characters the
// entry format reserves: quotes, "$", "`" and a backslash, also right before the closing quote; and
// per cent signs read as themselves, not as field codes.
TEST(Autostart, TheEntryNamesTheProgramWhateverItsPathHolds) {
  using namespace std::chrono_literals;
  const auto dir = harmalux::testing::scratch_dir("autostart-launch");
  harmalux::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  const auto folder = dir / "a \\ \"b\" $HOME `c` d";
  std::filesystem::create_directories(folder);
  const auto program = folder / "start\\";
  const auto marker = dir / "started";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  }
  ::chmod(program.c_str(), 0700);

  const AutostartEntry entry{"com.harmalux.odd", "Odd", program};
  ASSERT_TRUE(enable_autostart(entry));
  EXPECT_EQ(program_read_back(entry), program.string());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart_file(entry).c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  EXPECT_TRUE(launched) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return std::filesystem::exists(marker); }, harmalux::testing::HANG_LIMIT));

  // GIO looks for the program before it expands the field codes, so it cannot start one whose path
  // holds a per cent sign whatever the entry says: the entry is read back as the format says.
  const AutostartEntry percent{"com.harmalux.percent", "Percent", "/opt/100% sure/%f d\\app"};
  ASSERT_TRUE(enable_autostart(percent));
  EXPECT_EQ(program_read_back(percent), "/opt/100% sure/%f d\\app");
}

}  // namespace
}  // namespace native_engine::platform
