// A server that goes away fails the running stream with "Connection terminated". It runs on a
// PulseAudio of its own, so the shared test server stays up.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio/pulse_host.h"
#include "run_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using namespace native_engine::platform;
using namespace std::chrono_literals;

using harmalux::testing::HANG_LIMIT;
using harmalux::testing::wait_until;

TEST(PulseServerLoss, RunningStreamReportsTheDeadServer) {
  const auto dir = harmalux::testing::scratch_dir("pulse-loss");
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  // Replaces the directory's mode with 0700, the mode expected of an XDG runtime directory.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  harmalux::testing::ScopedEnv env;
  // These must be set before the spawn and before the host is made: the child inherits them, and
  // PULSE_SERVER points clients at the same socket the server is told to open.
  env.set("XDG_RUNTIME_DIR", runtime.string());
  env.set("PULSE_RUNTIME_PATH", (runtime / "pulse").string());
  env.set("PULSE_STATE_PATH", (dir / "state").string());
  env.set("PULSE_CONFIG_PATH", (dir / "config").string());
  env.set("PULSE_SERVER", "unix:" + (runtime / "native").string());
  // Without daemonizing, the returned pid is the server itself and can be signalled and reaped. -n
  // skips the default startup script, so just the two modules named here are loaded.
  const pid_t server = harmalux::testing::spawn_program(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--system=false",
       "--load=module-native-protocol-unix socket=" + (runtime / "native").string(),
       "--load=module-null-sink sink_name=doomed rate=48000"});
  // Must come before Reap: spawn_program gives 0 on failure, and kill(0, ...) would signal the
  // test's own process group.
  ASSERT_NE(server, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{server};

  auto host = make_pulse_host();
  // The new server needs a moment to open its socket and load the sink, so the default output is
  // polled for.
  ASSERT_TRUE(wait_until([&] { return host->default_output().has_value(); }, HANG_LIMIT));
  std::atomic<int> blocks{0};
  std::atomic<int> errors{0};
  std::string error;
  auto stream = host->open_output(
      host->default_output(), {2, 48000, 256}, [&](std::span<float>, const OutputTimestamps&) { ++blocks; },
      [&](const std::string& text) {
        // The text is stored before the counter rises, so the test reads it only after seeing
        // errors above zero.
        error = text;
        ++errors;
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(wait_until([&] { return blocks.load() > 0; }, HANG_LIMIT));

  // The server stays unreaped until Reap runs, so its pid cannot pass to another process before
  // the later SIGKILL.
  kill(server, SIGTERM);
  ASSERT_TRUE(wait_until([&] { return errors.load() > 0; }, HANG_LIMIT));
  EXPECT_EQ(error, "Connection terminated");
  EXPECT_FALSE(host->devices()) << "nothing answers any more";
  stream->reset();
}

}  // namespace
