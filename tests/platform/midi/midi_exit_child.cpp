// midi_exit_child rounds N: N times, starts itself as "exit-while-opening i" (a thread opens MIDI
// clients over and over while the main thread ends the process, a little later each round), then as
// "open-once", which must still open a client. Exits 0 when every round ended cleanly; 1 with the
// round's story otherwise. Runs with no JACK server: opening then still goes through libjack.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/midi/midi_ports.h"

extern char** environ;

namespace {

using native_engine::platform::MidiProbe;

pid_t start_self(const char* self, const std::string& mode, const std::string& arg) {
  const char* argv[] = {self, mode.c_str(), arg.c_str(), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid : 0;
}

// The child's status, or none when it has not ended by the deadline (then it is killed: it hangs).
std::optional<int> wait_bounded(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

[[noreturn]] void exit_while_opening(int round) {
  static std::atomic<int> opened{0};
  std::thread([] {
    for (;;) {
      (void)MidiProbe::create("harmalux-exit");
      opened.fetch_add(1);
    }
  }).detach();
  while (opened.load() == 0) std::this_thread::yield();
  // Lands the end at a different point of an open each round.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 97 % 5000);
  while (std::chrono::steady_clock::now() < until) {
  }
  std::exit(0);
}

int rounds(const char* self, int count) {
  for (int round = 0; round < count; ++round) {
    const pid_t ending = start_self(self, "exit-while-opening", std::to_string(round));
    // Bounds only a hang: an end takes milliseconds.
    const auto ended = wait_bounded(ending, std::chrono::seconds(60));
    if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) {
      std::printf("round %d: the process did not end cleanly while a client opened (%s)\n", round,
                  ended ? "it failed" : "it hung");
      return 1;
    }
    const pid_t next = start_self(self, "open-once", "");
    const auto opened = wait_bounded(next, std::chrono::seconds(60));
    if (!opened) {
      std::printf("round %d: a later JACK client hangs\n", round);
      return 1;
    }
  }
  std::printf("%d rounds\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("JACK_DEFAULT_SERVER", "harmalux-no-such-server", 1);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit-while-opening" && argc > 2) exit_while_opening(std::atoi(argv[2]));
  if (mode == "open-once") {
    (void)MidiProbe::create("harmalux-once");
    return 0;
  }
  if (mode == "rounds" && argc > 2) return rounds(argv[0], std::atoi(argv[2]));
  std::fputs("usage: midi_exit_child rounds N\n", stderr);
  return 2;
}
