// Both ends of the scanner child: the engine starting one and reading its answer, and the child
// examining its one bundle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/vst3/vst3_scan.h"

extern char** environ;

namespace native_engine::plugins::isolated {
namespace fs = std::filesystem;
namespace {

std::string system_error(int code) { return ::strerrordesc_np(code) ? ::strerrordesc_np(code) : std::to_string(code); }

std::expected<fs::path, std::string> scanner_program() {
  if (const char* chosen = std::getenv("HARMALUX_ENGINE_SCANNER"); chosen != nullptr && harmalux::utf8::is_valid(chosen)) {
    return fs::path(chosen);
  }
  std::error_code error;
  fs::path own = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot find the engine itself: {}", error.message()));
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

// Drains the child's output until the pipe closes; output that is not valid UTF-8 counts as none.
std::future<std::string> start_reader(int fd) {
  std::promise<std::string> promise;
  auto text = promise.get_future();
  std::thread([fd, promise = std::move(promise)]() mutable {
    std::string read;
    char buffer[4096];
    while (true) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      read.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (!harmalux::utf8::is_valid(read)) read.clear();
    promise.set_value(std::move(read));
  }).detach();
  return text;
}

// Started from an argument vector, never through a shell: the bundle path comes from a folder
// listing. Standard input is the null device; standard error is the engine's, so that what a
// bundle says while it fails to load reaches the engine's log.
std::expected<pid_t, std::string> spawn_scanner(const fs::path& program, std::string_view kind, const fs::path& bundle,
                                                int output_fd) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  const std::string kind_text(kind);
  const std::string bundle_text = bundle.string();
  const char* argv[] = {program.c_str(), "--scan-bundle", kind_text.c_str(), bundle_text.c_str(), nullptr};
  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(fmt::format("could not start the scanner: {}", system_error(failed)));
  return pid;
}

}  // namespace

std::expected<std::vector<PluginInfo>, std::string> scan_in_child(std::string_view kind, const fs::path& bundle,
                                                                  std::chrono::seconds limit) {
  const auto program = scanner_program();
  if (!program) return std::unexpected(program.error());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("could not start the scanner: {}", system_error(errno)));
  }
  const auto pid = spawn_scanner(*program, kind, bundle, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return std::unexpected(pid.error());
  }
  auto output = start_reader(pipe_fds[0]);

  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("the scanner was lost: {}", system_error(errno)));
    }
    if (ended == *pid) break;
    if (std::chrono::steady_clock::now() - started > limit) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(fmt::format("it did not answer within {} s", limit.count()));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  const std::string text = output.get();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("it crashed the scanner ({})", describe_status(status)));
  }
  return read_answer(text);
}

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
  std::exit(0);
}

}  // namespace native_engine::plugins::isolated
