// The programs jobs start: whatever signals the engine ignores, a child starts with the default
// handling, so an encoder or worker whose reader has gone ends instead of writing on for ever.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "engine/jobs/child_process.h"

namespace {

using namespace native_engine::jobs;

// The "SigIgn" mask of /proc/self/status as the child itself sees it.
std::uint64_t ignored_by_child() {
  auto child = ChildProcess::spawn("/bin/cat", {"/proc/self/status"}, {.pipe_output = true});
  EXPECT_TRUE(child) << child.error();
  if (!child) return 0;
  std::string status;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(child->output().fd(), buffer, sizeof buffer)) > 0) status.append(buffer, static_cast<std::size_t>(got));
  EXPECT_TRUE(child->wait());
  const auto at = status.find("SigIgn:");
  EXPECT_NE(at, std::string::npos) << status;
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST(ChildProcess, StartsWithBrokenPipesEndingItWhateverTheEngineIgnores) {
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const std::uint64_t mask = ignored_by_child();
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(mask & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
}

}  // namespace
