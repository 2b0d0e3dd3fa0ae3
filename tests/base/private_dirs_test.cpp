// Private folders: the ones whose run has ended are found and removed; live ones and anything else
// in the same place stay.
#include "base/private_dirs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_paths.h"

namespace harmalux::paths {
namespace {

namespace fs = std::filesystem;

// A folder made by a process that then ends without tidying up, as a killed run leaves it.
fs::path left_by_an_ended_process(const fs::path& base) {
  int link[2];
  EXPECT_EQ(::pipe(link), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto dir = make_owned_dir(base);
    const std::string path = dir ? dir->string() : std::string();
    (void)!::write(link[1], path.data(), path.size());
    ::_exit(0);
  }
  ::close(link[1]);
  std::string path;
  char buffer[512];
  for (ssize_t got; (got = ::read(link[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(got));
  ::close(link[0]);
  ::waitpid(child, nullptr, 0);
  return path;
}

TEST(PrivateDirs, FoldersOfEndedRunsAreRemovedAndNothingElse) {
  const auto base = harmalux::testing::scratch_dir("private-dirs");
  const fs::path stale = left_by_an_ended_process(base);
  ASSERT_FALSE(stale.empty());
  ASSERT_TRUE(fs::is_directory(stale));
  fs::create_directories(stale / "stems");
  const auto live = make_owned_dir(base);
  ASSERT_TRUE(live);
  // Not made by a run: no owner lock, or not named as a run's folder.
  const fs::path foreign = base / "harmalux-abcdef";
  const fs::path services = base / "harmalux-services.abcdef";
  fs::create_directories(foreign);
  fs::create_directories(services);

  EXPECT_TRUE(fs::is_empty(*live)) << "the folder holds only what its process puts there";
  remove_stale_dirs(base);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale.string() + ".owner"));
  EXPECT_TRUE(fs::is_directory(*live)) << "this process still owns it";
  EXPECT_TRUE(fs::is_directory(foreign));
  EXPECT_TRUE(fs::is_directory(services));
}

}  // namespace
}  // namespace harmalux::paths
