// The program as a user starts it, on the test display and session bus: the engine's server line and a
// page that connects, hidden at start, shown by a second launch that ends with 0, hidden (not
// closed) by its close button, X11 windows on a Wayland desktop, 101 without a display, and the port
// probe's refusal.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "../services/command.h"
#include "running_app.h"
#include "scoped_env.h"
#include "tests/engine/server/page_client.h"
#include "test_paths.h"
#include "wait_until.h"
#include "x11_windows.h"

namespace harmalux::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* title = "Harmalux Engine 0.7.8";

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
    // The engine's settings and caches stay in the test's folder, and it publishes no MIDI port
    // that the MIDI tests beside it would see.
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
  }
  RunningApp start() { return RunningApp(HARMALUX_APP_PROGRAM, dir_ / "output.txt"); }
  // A second start by this command line ends with 0 and shows the one window; closing hides it.
  static void second_start_shows_the_one_window(X11Windows& x, const RunningApp& app, const std::string& command) {
    SCOPED_TRACE(command);
    // A second start that runs a whole app of its own never ends by itself.
    const auto second = run_command("timeout 30 " + command);
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.output;
    std::optional<Window> window;
    ASSERT_TRUE(wait_until([&] { return (window = x.shown(title)).has_value(); }, HANG_LIMIT)) << app.output();
    // The tray icon's stand-in window (used where the desktop has no tray host) shares the title but
    // is never shown without one.
    const auto titled = x.titled(title);
    EXPECT_EQ(std::count_if(titled.begin(), titled.end(), [&](Window w) { return x.viewable(w); }), 1)
        << "never a second window";
    x.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !x.viewable(*window); }, HANG_LIMIT)) << "closing hides the window";
  }
  std::filesystem::path dir_;
  std::uint16_t port_ = free_port();
  ScopedEnv env_;
};

// The engine starts inside the app: its server line names the port and the configured origins, a
// page from an allowed origin gets "hello" and one from elsewhere is refused.
TEST_F(AppProcess, StartUpPrintsTheServerLineAndAnAllowedPageConnects) {
  env_.set("HARMALUX_ENGINE_ORIGINS", " http://127.0.0.1:5173 ,https://*.studio.example");
  RunningApp app = start();
  const std::string line = fmt::format(
      "[server] ws://127.0.0.1:{} · allowed origins: http://127.0.0.1:5173, https://*.studio.example\n", port_);
  ASSERT_TRUE(wait_until([&] { return app.output().find(line) != std::string::npos; }, HANG_LIMIT)) << app.output();

  using native_engine::server::testing::PageClient;
  for (const char* origin : {"http://127.0.0.1:5173", "https://a.studio.example"}) {
    auto page = PageClient::connect(port_, origin);
    ASSERT_NE(page, nullptr) << origin;
    const auto hello = page->read_type("hello", HANG_LIMIT);
    ASSERT_TRUE(hello) << origin;
    EXPECT_NE(hello->find(R"("version":")"), std::string::npos) << *hello;
  }
  EXPECT_EQ(PageClient::connect(port_, "http://127.0.0.1:5174"), nullptr) << "another port is another origin";
  EXPECT_EQ(PageClient::connect(port_, std::nullopt), nullptr) << "a client without an origin";
  EXPECT_TRUE(app.alive());
}

TEST_F(AppProcess, HiddenAtStartShownBySecondLaunchHiddenByClose) {
  X11Windows x;
  ASSERT_TRUE(x.open());
  RunningApp app = start();
  ASSERT_TRUE(wait_until(owns_app_name, HANG_LIMIT)) << app.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x.shown(title)) << "the window is hidden at start";

  for (int round = 0; round < 2; ++round) {
    second_start_shows_the_one_window(x, app, fmt::format("'{}' --ignored argument", HARMALUX_APP_PROGRAM));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(app.alive()) << "and the app runs on";
    EXPECT_TRUE(owns_app_name());
  }
}

// Without a session bus the desktop framework cannot tell two starts apart: the app's own lock and
// socket still make a second start show the running app's window and end with 0, even from a
// terminal without a display.
TEST_F(AppProcess, WithoutASessionBusASecondLaunchStillShowsTheFirst) {
  X11Windows x;
  ASSERT_TRUE(x.open());
  env_.set("DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}", (dir_ / "no-bus").string()));
  RunningApp app = start();
  const std::string line = fmt::format("[server] ws://127.0.0.1:{}", port_);
  ASSERT_TRUE(wait_until([&] { return app.output().find(line) != std::string::npos; }, HANG_LIMIT)) << app.output();
  EXPECT_FALSE(x.shown(title));
  for (const char* command : {"'{}' --ignored argument", "env -u DISPLAY -u WAYLAND_DISPLAY '{}'"}) {
    second_start_shows_the_one_window(x, app, fmt::format(fmt::runtime(command), HARMALUX_APP_PROGRAM));
  }
  EXPECT_TRUE(app.alive());
}

// The tray menu's items are the application's actions, so the desktop (and this test) can choose
// them over the session bus; "quit" ends the program with 0.
TEST_F(AppProcess, TheMenusQuitItemEndsTheProgramWithZero) {
  RunningApp app = start();
  ASSERT_TRUE(wait_until(owns_app_name, HANG_LIMIT)) << app.output();
  const std::string actions = "gdbus call --session --dest com.harmalux.desktop --object-path /com/harmalux/desktop "
                              "--method org.gtk.Actions.";
  std::string listed;
  ASSERT_TRUE(wait_until([&] { return (listed = run_command(actions + "List").output).find("'quit'") != std::string::npos; }, HANG_LIMIT))
      << listed << app.output();
  for (const char* item : {"'open-site'", "'show-status'", "'restart-audio'", "'at-login'"}) {
    EXPECT_NE(listed.find(item), std::string::npos) << listed;
  }
  run_command(actions + "Activate quit '[]' '{}'");
  EXPECT_EQ(app.exit_status(HANG_LIMIT), 0) << app.output();
}

// On a Wayland desktop the app's windows still use X11 (through XWayland there), where plugin editors
// embed themselves. A compositor that never answers stands in for the desktop: an app that tried
// Wayland would wait on it for ever.
TEST_F(AppProcess, OnAWaylandDesktopItsWindowsUseX11) {
  const std::string socket_path = (dir_ / "wayland-0").string();
  const int compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(compositor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(compositor, 8), 0);
  env_.set("WAYLAND_DISPLAY", socket_path);
  env_.unset("GDK_BACKEND");
  RunningApp app = start();
  EXPECT_TRUE(wait_until(owns_app_name, HANG_LIMIT)) << app.output();
  EXPECT_TRUE(app.alive());
  app.stop();
  ::close(compositor);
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

  RunningApp app = start();
  const std::string expected =
      fmt::format("[app] Another Harmalux engine already runs on this computer (port {}).\n", port_);
  EXPECT_TRUE(wait_until([&] { return app.output().find(expected) != std::string::npos; }, HANG_LIMIT)) << app.output();
  EXPECT_TRUE(wait_until(owns_app_name, HANG_LIMIT)) << "the app itself still starts";
  EXPECT_TRUE(app.alive());
  EXPECT_EQ(app.output().find("[server] "), std::string::npos) << "and serves no pages";
  ::close(taken);
}

}  // namespace
}  // namespace harmalux::testing
