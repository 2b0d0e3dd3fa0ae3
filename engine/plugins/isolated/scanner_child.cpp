// Both ends of the scanner child: the engine starting one and reading its answer, and the child
// examining its one bundle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/vst3/vst3_scan.h"

extern char** environ;

namespace native_engine::plugins::isolated {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(int code) { return ::strerrordesc_np(code) ? ::strerrordesc_np(code) : std::to_string(code); }

// Failures of the engine's own, not of the bundle: the next scan tries the bundle again.
std::unexpected<ScanFailure> engine_failure(std::string text) {
  return std::unexpected(ScanFailure{std::move(text), false});
}
std::unexpected<ScanFailure> bundle_failure(std::string text) {
  return std::unexpected(ScanFailure{std::move(text), true});
}

// Our own program is started through /proc/self/exe itself, which still opens the running program
// after an upgrade has replaced its file (the link's target then ends in " (deleted)").
std::expected<fs::path, std::string> scanner_program() {
  if (const char* chosen = std::getenv("HARMALUX_ENGINE_SCANNER"); chosen != nullptr && harmalux::utf8::is_valid(chosen)) {
    return fs::path(chosen);
  }
  const fs::path own = "/proc/self/exe";
  if (::access(own.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("cannot find the engine itself: {}", system_error(errno)));
  }
  return own;
}

// The exit status as the system usually words it.
std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", WEXITSTATUS(status));
}

// Started from an argument vector, never through a shell: the bundle path comes from a folder
// listing. Standard input is the null device; standard error is the engine's, so that what a
// bundle says while it fails to load reaches the engine's log. The child leads a process group of
// its own, so that helpers a plugin starts end with it.
std::expected<pid_t, std::string> spawn_scanner(const fs::path& program, std::string_view kind, const fs::path& bundle,
                                                int output_fd) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  const std::string kind_text(kind);
  const std::string bundle_text = bundle.string();
  const char* argv[] = {program.c_str(), "--scan-bundle", kind_text.c_str(), bundle_text.c_str(), nullptr};
  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(fmt::format("could not start the scanner: {}", system_error(failed)));
  return pid;
}

// Reads what the pipe holds now, without waiting; false once it has closed.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && errno == EAGAIN;
  }
}

// Ends the child's whole process group: the child, if it still runs, and whatever it started.
void end_group(pid_t pid) { ::kill(-pid, SIGKILL); }

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<std::vector<PluginInfo>, ScanFailure> scan_in_child(std::string_view kind, const fs::path& bundle,
                                                                  std::chrono::seconds limit) {
  const auto program = scanner_program();
  if (!program) return engine_failure(program.error());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return engine_failure(fmt::format("could not start the scanner: {}", system_error(errno)));
  }
  const auto pid = spawn_scanner(*program, kind, bundle, pipe_fds[1]);
  ::close(pipe_fds[1]);
  const int output = pipe_fds[0];
  if (!pid) {
    ::close(output);
    return engine_failure(pid.error());
  }
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);

  // The parent reads the pipe while it waits, so a child that writes much never stalls on it. An
  // ended child is left unreaped until its group is ended, so its id cannot have gone to another.
  const auto deadline = Clock::now() + limit;
  std::string text;
  while (true) {
    drain(output, text);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
      const int error = errno;
      end_group(*pid);
      ::close(output);
      return engine_failure(fmt::format("the scanner was lost: {}", system_error(error)));
    }
    if (info.si_pid == *pid) break;
    if (Clock::now() > deadline) {
      end_group(*pid);
      reap(*pid);
      ::close(output);
      return bundle_failure(fmt::format("it did not answer within {} s", limit.count()));
    }
    pollfd watch{output, POLLIN, 0};
    ::poll(&watch, 1, static_cast<int>(POLL_INTERVAL.count()));
  }
  // Everything the child wrote is in the pipe once it has ended. Helpers it started may still hold
  // the pipe open; they end with its group, and what they write is not its answer.
  drain(output, text);
  end_group(*pid);
  const int status = reap(*pid);
  ::close(output);
  if (!harmalux::utf8::is_valid(text)) text.clear();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return bundle_failure(fmt::format("it crashed the scanner ({})", describe_status(status)));
  }
  auto answer = read_answer(text);
  if (!answer) return bundle_failure(std::move(answer.error()));
  return std::move(*answer);
}

// The answer is flushed and the process ends at once: the plugin's static destructors, run while
// its threads may still run, could crash it after its answer is out.
void run_scan_child_if_asked(int argc, const char* const* argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--scan-bundle") return;
  const std::string_view kind = argv[2];
  const fs::path bundle = argv[3];
  std::vector<PluginInfo> found;
  if (kind == "clap") {
    found = clap::scan_bundle(bundle);
  } else if (kind == "vst3") {
    found = vst3::scan_bundle(bundle);
  }
  const std::string answer = plugin_list_json(found) + "\n";
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace native_engine::plugins::isolated
