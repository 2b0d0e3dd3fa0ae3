#pragma once
// Runs programs without a shell: to completion with their output, or in the background by pid.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace harmalux::testing {

// Starts the program with standard output on `out` (or inherited when negative); 0 on failure.
inline pid_t spawn_program(const std::vector<std::string>& args, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// What the program printed, or none when it could not run or failed.
inline std::optional<std::string> run_program(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn_program(args, pipe_ends[1]);
  close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; pid != 0 && (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  close(pipe_ends[0]);
  if (pid == 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace harmalux::testing
