/*
 * Runs a program as a child with its input and output on pipes, and owns the pid and the parent's
 * two pipe ends. A successful start returns the handle; text then goes in through write, and
 * take_output gives the read end away. wait, wait_or_kill and kill all end in reaped_ being set,
 * and from then on they leave the pid alone, because the system may give that number to another
 * process.
 */
#include "engine/jobs/separate_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace native_engine::jobs {
namespace {

std::string error_text(int code) { return std::strerror(code); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The start's file actions, freed on every way out.
struct Actions {
  posix_spawn_file_actions_t actions{};
  Actions() { ::posix_spawn_file_actions_init(&actions); }
  ~Actions() { ::posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::expected<WorkerChild, std::string> WorkerChild::start(const std::filesystem::path& program) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the original pipe ends out of the started program; the copies made by dup2
  // lack the flag and stay open. Otherwise the child would hold the write end of its own input and
  // never see it end.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno.
    const int code = errno;
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected(error_text(code));
  }
  Actions spawn;
  ::posix_spawn_file_actions_adddup2(&spawn.actions, input[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, output[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &spawn.actions, nullptr, argv, environ);
  // The child holds its own ends now, or never will.
  ::close(input[0]);
  ::close(output[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (failed != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return std::unexpected(error_text(failed));
  }
  return WorkerChild(pid, input[1], output[0]);
}

// The source is left with no pid, no descriptors and reaped_ true, so its destructor does nothing.
WorkerChild::WorkerChild(WorkerChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

WorkerChild::~WorkerChild() {
  close_fd(input_);
  close_fd(output_);
  if (pid_ > 0 && !reaped_) kill();
}

std::expected<void, std::string> WorkerChild::write(std::string_view text) {
  while (!text.empty()) {
    // A pipe may take only part of the text, so the loop goes on with what is left.
    const ssize_t written = ::write(input_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(error_text(errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

int WorkerChild::take_output() { return std::exchange(output_, -1); }

std::optional<int> WorkerChild::reap(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> WorkerChild::wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;  // nothing is left to wait for
      return std::nullopt;
    }
  }
  return reap(status);
}

void WorkerChild::wait_or_kill(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      reap(status);
      return;
    }
    if (ended < 0 && errno != EINTR) {
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A limit of zero skips the loop and comes straight here.
  kill();
}

void WorkerChild::kill() {
  // A pid of -1 would make the system's kill signal every process this one may signal.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  // The kill makes the wait immediate.
  wait();
}

}  // namespace native_engine::jobs
