/*
 * Starts the worker with a pipe to its input and one from its output, and lets a test talk to it
 * line by line. A test sends text, reads lines until the output ends, then asks for the exit
 * status; the destructor ends a worker nobody waited for.
 */
#pragma once
// The worker program run as the engine runs it: standard input and output as pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace harmalux_ml::testing {

class WorkerProcess {
 public:
  // Runs in `working_dir` when one is given, else in the test's own working folder.
  explicit WorkerProcess(const std::filesystem::path& working_dir = {}) {
    // Index 0 is the reading end and 1 the writing end; the worker gets in[0] and out[1].
    int in[2];
    int out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made here lose the close-on-exec flag, so the worker keeps descriptors 0 and 1
    // but none of the original pipe ends. Had it inherited in[1], closing ours would not end its
    // input.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    const std::string program = (harmalux::testing::binary_dir() / "worker" / "harmalux-ml").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With our copy of out[1] closed, reading reports the end once the worker exits.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~WorkerProcess() {
    close_input();
    // Without a status the process is not yet reaped, so its id still belongs to it.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // SIGPIPE is ignored, so writing to a worker that has already exited returns an error, dropped
  // here, and does not end the test.
  void send(const std::string& text) { [[maybe_unused]] auto wrote = ::write(stdin_, text.data(), text.size()); }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line, or none when the output ends or nothing comes within the wait.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      // One read may bring several lines; the rest waits here for the next call.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Stops at the end of the output, or when a line takes longer than the default wait.
  std::vector<std::string> remaining_lines() {
    std::vector<std::string> lines;
    while (auto line = next_line()) lines.push_back(*line);
    return lines;
  }

  int wait() {
    if (!status_) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      // A worker ended by a signal gives 128 plus its number, so SIGKILL gives 137. The status is
      // kept because a process can be reaped only once.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return *status_;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace harmalux_ml::testing
