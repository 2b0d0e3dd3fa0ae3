// The program as a user starts it, on the test display and session bus: hidden at start, shown by a
// second launch that ends with 0, hidden (not closed) by its close button, 101 without a display,
// and the port probe's refusal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "../services/command.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"
#include "x11_windows.h"

extern char** environ;

namespace harmalux::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* title = "Harmalux Engine 0.7.8";

// A port nobody listens on right now.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// One started copy of the app, with its standard error in a file; ended and waited for at the end.
class RunningApp {
 public:
  explicit RunningApp(const std::filesystem::path& errors) : errors_(errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(HARMALUX_APP_PROGRAM), nullptr};
    if (posix_spawn(&pid_, HARMALUX_APP_PROGRAM, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningApp() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return pid_ != 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status once the program has ended by itself, within the time; none otherwise.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = pid_ != 0 && wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string errors() const {
    std::ifstream in(errors_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path errors_;
  pid_t pid_ = 0;
};

bool owns_app_name() {
  return run_command("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner com.harmalux.desktop")
             .output.find("true") != std::string::npos;
}

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    env_.set("HARMALUX_ENGINE_PORT", std::to_string(port_));
  }
  std::filesystem::path dir_;
  std::uint16_t port_ = free_port();
  ScopedEnv env_;
};

TEST_F(AppProcess, HiddenAtStartShownBySecondLaunchHiddenByClose) {
  X11Windows x;
  ASSERT_TRUE(x.open());
  RunningApp app(dir_ / "errors.txt");
  ASSERT_TRUE(wait_until(owns_app_name, 20s)) << app.errors();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x.shown(title)) << "the window is hidden at start";

  for (int round = 0; round < 2; ++round) {
    const auto second = run_command(fmt::format("'{}' --ignored argument", HARMALUX_APP_PROGRAM));
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.output;
    std::optional<Window> window;
    ASSERT_TRUE(wait_until([&] { return (window = x.shown(title)).has_value(); }, 10s)) << app.errors();
    // The tray icon's stand-in window (used where the desktop has no tray host) shares the title but
    // is never shown without one.
    const auto titled = x.titled(title);
    EXPECT_EQ(std::count_if(titled.begin(), titled.end(), [&](Window w) { return x.viewable(w); }), 1)
        << "never a second window";

    x.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !x.viewable(*window); }, 10s)) << "closing hides the window";
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(app.alive()) << "and the app runs on";
    EXPECT_TRUE(owns_app_name());
  }
}

// The tray menu's items are the application's actions, so the desktop (and this test) can choose
// them over the session bus; "quit" ends the program with 0.
TEST_F(AppProcess, TheMenusQuitItemEndsTheProgramWithZero) {
  RunningApp app(dir_ / "errors.txt");
  ASSERT_TRUE(wait_until(owns_app_name, 20s)) << app.errors();
  const std::string actions = "gdbus call --session --dest com.harmalux.desktop --object-path /com/harmalux/desktop "
                              "--method org.gtk.Actions.";
  std::string listed;
  ASSERT_TRUE(wait_until([&] { return (listed = run_command(actions + "List").output).find("'quit'") != std::string::npos; }, 10s))
      << listed << app.errors();
  for (const char* item : {"'open-site'", "'show-status'", "'restart-audio'", "'at-login'"}) {
    EXPECT_NE(listed.find(item), std::string::npos) << listed;
  }
  run_command(actions + "Activate quit '[]' '{}'");
  EXPECT_EQ(app.exit_status(10s), 0) << app.errors();
}

TEST_F(AppProcess, WithoutADisplayItEndsWith101) {
  const auto run = run_command(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY '{}'", HARMALUX_APP_PROGRAM));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 101) << run.output;
  EXPECT_NE(run.output.find("[app] "), std::string::npos) << run.output;
}

TEST_F(AppProcess, AListenerOnThePortKeepsTheEngineFromStarting) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  RunningApp app(dir_ / "errors.txt");
  const std::string expected =
      fmt::format("[app] Another Harmalux engine already runs on this computer (port {}).\n", port_);
  EXPECT_TRUE(wait_until([&] { return app.errors().find(expected) != std::string::npos; }, 20s)) << app.errors();
  EXPECT_TRUE(wait_until(owns_app_name, 10s)) << "the app itself still starts";
  EXPECT_TRUE(app.alive());
  ::close(taken);
}

}  // namespace
}  // namespace harmalux::testing
