#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tests/support/scoped_env.h"

namespace harmalux::paths {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  std::optional<std::string> home;  // none: unset
  std::optional<std::string> xdg;   // the same value for the three XDG variables
  fs::path config, tools, cache;    // empty: the folder is unknown
};

TEST(Paths, FoldersFollowXdgAndAreUnknownWithoutAHome) {
  const std::vector<FolderCase> cases{
      {"/home/ann", std::nullopt, "/home/ann/.config/Harmalux",
       "/home/ann/.local/share/Harmalux/tools", "/home/ann/.cache/harmalux-native-engine"},
      {"/home/ann", "/x", "/x/Harmalux", "/x/Harmalux/tools", "/x/harmalux-native-engine"},
      {std::nullopt, "/x", "/x/Harmalux", "/x/Harmalux/tools", "/x/harmalux-native-engine"},
      // No home and no usable XDG folder: nothing may land under "/" or the working folder.
      {std::nullopt, std::nullopt, {}, {}, {}},
      {"", std::nullopt, {}, {}, {}},
      {"", "", {}, {}, {}},
      {std::nullopt, "relative", {}, {}, {}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.assign("HOME", c.home);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      env.assign(name, c.xdg);
    }
    const std::string label = c.home.value_or("(unset)") + " / " + c.xdg.value_or("(unset)");
    EXPECT_EQ(config_dir(), c.config) << label;
    EXPECT_EQ(tools_dir(), c.tools) << label;
    EXPECT_EQ(cache_dir(), c.cache) << label;
  }
}

}  // namespace
}  // namespace harmalux::paths
