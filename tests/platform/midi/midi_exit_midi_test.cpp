// libjack keeps a store shared by every JACK program of the user; a process that ends while one of
// its threads is inside a client's open or close leaves that store locked, and every later JACK
// client of the user, in any program, then waits forever. The MIDI layer ends the process only
// between such calls.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Runs a shell command line; its exit status and everything it printed.
std::pair<int, std::string> run_shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The unshare command that gives a private mount namespace here (as root, or in a user namespace).
std::optional<std::string> private_mounts() {
  for (const std::string how : {"unshare --mount --propagation private", "unshare --mount --propagation private --map-root-user"}) {
    if (run_shell(how + " true").first == 0) return how;
  }
  return std::nullopt;
}

TEST(MidiExit, EndingWhileAClientOpensLeavesJackUsable) {
  const auto unshare = private_mounts();
  if (!unshare) GTEST_SKIP() << "no private mount namespace here";
  // The rounds get a /dev/shm of their own: a locked store stalls only them.
  const auto [status, out] = run_shell(*unshare + " sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec " +
                                       MIDI_EXIT_CHILD + " rounds 100'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
