/*
 * Runs a program with optional pipes on its standard streams and ends it when its owner goes away.
 * spawn prepares the pipes and attributes, starts the child and moves the parent's pipe ends into
 * the ChildProcess. has_exited, wait and wait_or_kill share reaped_, because the system hands out
 * an exit status only once. kill_and_reap, which the destructor also calls, kills what is left,
 * collects the child and gives its helpers a limited time to vanish.
 */
#include "engine/jobs/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

// Given to posix_spawn so that the child inherits the engine's environment.
extern char** environ;

namespace native_engine::jobs {
namespace {

// Both ends close-on-exec: the child gets its end only through dup2.
struct Pipe {
  FileHandle read;
  FileHandle write;
};

// An empty optional means no pipe was wanted; the error is kept for a pipe that could not be made.
std::expected<std::optional<Pipe>, std::string> pipe_if(bool wanted) {
  if (!wanted) return std::optional<Pipe>();
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_text());
  return std::optional<Pipe>(Pipe{FileHandle(fds[0]), FileHandle(fds[1])});
}

// The child's end of a pipe, or the null device.
void connect_stream(posix_spawn_file_actions_t& actions, const std::optional<Pipe>& pipe, bool child_reads,
                    int stream) {
  // An unpiped stream is not inherited from the engine: the child reads end of file at once, and
  // what it writes disappears.
  if (!pipe) {
    ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    return;
  }
  ::posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe->read.fd() : pipe->write.fd(), stream);
}

// Whether a process that has not yet exited belongs to the group. Exited members left unreaped by
// whoever adopted them do not count: they write nothing.
bool group_has_live_member(pid_t group) {
  DIR* dir = ::opendir("/proc");
  // Without /proc nothing can be seen, and answering no keeps the caller from waiting in vain.
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    // Only entries named by a number are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", entry->d_name));
    std::string line;
    // A process may vanish between the listing and the read; it is skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long group_of = 0;
    if (!(fields >> state >> parent >> group_of)) continue;
    // Z is a zombie and X a dead process.
    if (group_of == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const ChildOptions& options) {
  auto input = pipe_if(options.pipe_input);
  if (!input) return std::unexpected(input.error());
  auto output = pipe_if(options.pipe_output);
  if (!output) return std::unexpected(output.error());
  auto errors = pipe_if(options.pipe_errors);
  if (!errors) return std::unexpected(errors.error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  connect_stream(actions, *input, true, STDIN_FILENO);
  connect_stream(actions, *output, false, STDOUT_FILENO);
  connect_stream(actions, *errors, false, STDERR_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // The child starts with default signal handling, whatever the engine ignores (SIGPIPE).
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGDEF;
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is why -pid_
  // can address the group later.
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  ::posix_spawnattr_setflags(&attributes, flags);

  const std::string path = program.string();
  // argv borrows the strings of path and arguments, which outlive the call. The const_casts only
  // satisfy the signature, as posix_spawn does not modify the strings. The path doubles as
  // argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, and it takes the path
  // as given, without searching PATH.
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));

  // From here the object owns the process, so its destructor would kill and reap it.
  ChildProcess child(pid, options.own_group);
  if (*input) child.input_ = std::move((*input)->write);
  if (*output) child.output_ = std::move((*output)->read);
  if (*errors) child.errors_ = std::move((*errors)->read);
  return child;
}

// The source is left with pid -1, so its destructor does not touch the process that has moved on.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(other.reaped_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// An object that holds no process counts as exited.
bool ChildProcess::has_exited() {
  if (pid_ < 0 || reaped_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  // The status is not kept: after this, wait and wait_or_kill report ECHILD.
  if (ended == pid_) reaped_ = true;
  return reaped_;
}

std::expected<int, std::string> ChildProcess::wait() {
  if (pid_ < 0 || reaped_) return std::unexpected(std::string(std::strerror(ECHILD)));
  int status = 0;
  // A signal that interrupts the wait only restarts it.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_text());
  }
  reaped_ = true;
  return status;
}

// Polls every 10 ms, since waitpid takes no time limit. A limit of zero kills at once. After a
// kill, the status comes from wait and normally names SIGKILL.
std::expected<int, std::string> ChildProcess::wait_or_kill(std::chrono::milliseconds limit) {
  if (pid_ < 0 || reaped_) return std::unexpected(std::string(std::strerror(ECHILD)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      reaped_ = true;
      return status;
    }
    if (ended < 0 && errno != EINTR) return std::unexpected(system_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is not reaped yet, so its pid cannot have passed to another process.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return wait();
}

// Setting pid_ to -1 at the end makes a second call, such as the destructor's, do nothing.
void ChildProcess::kill_and_reap(std::chrono::milliseconds group_grace) {
  if (pid_ < 0) return;
  if (own_group_) {
    // Helpers the child started go on (writing into its files) after the child itself has gone:
    // the group goes as one. The group keeps the child's id as long as any member lives.
    ::kill(-pid_, SIGKILL);
  } else if (!reaped_) {
    ::kill(pid_, SIGKILL);
  }
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Helpers are not this process's own children, so waitpid cannot wait for them. /proc is polled
  // every 5 ms instead, until no live member is left or group_grace runs out.
  if (own_group_) {
    const auto until = std::chrono::steady_clock::now() + group_grace;
    while (group_has_live_member(pid_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  input_ = FileHandle();
  output_ = FileHandle();
  errors_ = FileHandle();
  pid_ = -1;
}

// Empty when a signal ended the child. On Linux, a status of 768 (0x0300) gives exit code 3.
std::optional<int> exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace native_engine::jobs
