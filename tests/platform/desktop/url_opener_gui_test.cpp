// Opening a web address: it reaches the desktop's default browser as one argument, exactly as
// given, never through a shell; other schemes are refused; and the launched program is not left
// behind as a zombie child of ours. The default browser here is a script of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/desktop/url_opener.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"

namespace native_engine::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test builds a private desktop setup in a scratch folder: a script as browser, a desktop
// entry that runs it and a list making it the default for http and https. The environment is then
// pointed at that folder before the first open_url call. What the browser received is read back
// from a file the script appends to, and since launches finish in their own time, the test polls
// that file before comparing it. A file that cannot be opened reads as empty text, which the
// polling relies on until the script has first run.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed before the call returns and the
// script is complete when it is launched.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Children of this process that ended and were never waited for.
int zombie_children() {
  int zombies = 0;
  const std::string own = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last one. State and parent id follow it.
    const auto close = stat.rfind(')');
    // A process that ended after the folder was listed reads as empty and is skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' &&
        std::to_string(parent) == own) {
      ++zombies;
    }
  }
  return zombies;
}

TEST(OpenUrl, HandsTheAddressToTheBrowserAsOneArgumentAndRefusesOtherSchemes) {
  const fs::path dir = harmalux::testing::scratch_dir("open_url");
  const fs::path data = dir / "data";
  const fs::path arguments = dir / "arguments.txt";
  const fs::path browser = dir / "browser.sh";
  // Brackets and a line for each argument make a split address visible, and appending keeps
  // earlier launches in the file.
  write(browser, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" + arguments.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  write(data / "applications" / "harmalux-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write(dir / "config" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=harmalux-test-browser.desktop\n"
        "x-scheme-handler/http=harmalux-test-browser.desktop\n");
  harmalux::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.string());
  env.set("XDG_DATA_DIRS", data.string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_CONFIG_DIRS", (dir / "config").string());
  const fs::path before = fs::current_path();
  // A shell would run "touch shelled" in the inherited working directory, so that is moved to
  // where the check below looks.
  fs::current_path(dir);

  const std::string tricky = "https://example.test/a'b\"c;touch${IFS}shelled&x=$(touch shelled)`touch shelled`";
  ASSERT_TRUE(open_url(tricky));
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return read(arguments).ends_with("]\n"); }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(read(arguments), "[" + tricky + "]\n");
  EXPECT_FALSE(fs::exists(dir / "shelled"));

  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "/usr/bin/xterm", "https://", ""}) {
    EXPECT_FALSE(open_url(refused)) << refused;
  }
  // The scheme is matched whatever its case, yet the address must arrive with its capitals kept.
  ASSERT_TRUE(open_url("HTTP://localhost:5173/x"));
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return read(arguments).find("localhost") != std::string::npos; }, harmalux::testing::HANG_LIMIT));
  // The wait above ends as soon as the last address appears; the pause gives a wrongly launched
  // refused one time to show too.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read(arguments), "[" + tricky + "]\n[HTTP://localhost:5173/x]\n") << "nothing else was launched";
  EXPECT_EQ(zombie_children(), 0);
  fs::current_path(before);
}

}  // namespace
}  // namespace native_engine::platform
