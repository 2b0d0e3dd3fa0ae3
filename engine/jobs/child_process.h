#pragma once
// A program a job starts (the hidden browser, the encoder, the separation worker) from an explicit
// argument list (never through a shell), with default signal handling and each standard stream
// either piped to the job or connected to nothing. A child left running when its
// owner goes is killed and reaped; one that runs in a process group of its own takes its whole
// group with it, helpers included.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/jobs/file_handle.h"

namespace native_engine::jobs {

struct ChildOptions {
  bool pipe_input = false;
  bool pipe_output = false;
  bool pipe_errors = false;
  bool own_group = false;  // a new process group led by the child
};

class ChildProcess {
 public:
  // The failure is the system's text.
  static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kill_and_reap

  pid_t pid() const { return pid_; }
  // The job's ends of the pipes asked for (closed handles otherwise).
  FileHandle& input() { return input_; }
  FileHandle& output() { return output_; }
  FileHandle& errors() { return errors_; }

  // Whether the child has exited (it is then reaped); false also when asking fails.
  bool has_exited();
  // Waits for the child to exit: its wait status, or the system's text.
  std::expected<int, std::string> wait();
  // Waits at most `limit`; a child still running then is killed. Its wait status, or the system's
  // text.
  std::expected<int, std::string> wait_or_kill(std::chrono::milliseconds limit);
  // Kills the child (its whole group when it leads one) and waits for it; for a group, also until
  // every other member has gone, for at most `group_grace`. Failures are ignored.
  void kill_and_reap(std::chrono::milliseconds group_grace = std::chrono::seconds(2));

 private:
  ChildProcess(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  FileHandle input_;
  FileHandle output_;
  FileHandle errors_;
};

// The exit code of a wait status; none when a signal ended the child.
std::optional<int> exit_code(int status);

}  // namespace native_engine::jobs
