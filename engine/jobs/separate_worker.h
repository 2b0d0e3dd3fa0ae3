#pragma once
// The separation worker as a child process: started from its path with no arguments, standard
// input and output as pipes, standard error the null device. Every child is waited for before the
// handle goes, so none is left behind as a zombie.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace native_engine::jobs {

class WorkerChild {
 public:
  // The failure is the system's text.
  static std::expected<WorkerChild, std::string> start(const std::filesystem::path& program);

  WorkerChild(WorkerChild&& other) noexcept;
  WorkerChild& operator=(WorkerChild&&) = delete;
  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;
  // Closes its input; a child not yet waited for is killed and waited for.
  ~WorkerChild();

  // The whole text to the worker's standard input.
  std::expected<void, std::string> write(std::string_view text);
  // Hands over the read end of the worker's standard output (once).
  int take_output();

  // Waits for the exit: the exit code, or none when a signal ended it or no status could be had.
  std::optional<int> wait();
  // Waits at most the limit, then kills the worker and waits for it.
  void wait_or_kill(std::chrono::milliseconds limit);
  void kill();

  pid_t pid() const { return pid_; }

 private:
  WorkerChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  std::optional<int> reap(int status);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

}  // namespace native_engine::jobs
