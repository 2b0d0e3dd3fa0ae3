// The desktop application's run as the program sees its end: an event loop that cannot run is a
// failure the program reports, never an ordinary quit.
#include "platform/desktop/desktop_app.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace native_engine::platform {
namespace {

// Another thread holds the main context when the loop should start, as a thread that ran main-thread
// work inline once did: the loop cannot run, and the outcome says so.
TEST(DesktopApp, AnEventLoopThatCannotRunIsAFailure) {
  ASSERT_TRUE(open_display());
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    g_main_context_acquire(g_main_context_default());
    held.set_value();
    release.get_future().wait();
    g_main_context_release(g_main_context_default());
  });
  held.get_future().wait();
  char name[] = "desktop-app-test";
  char* argv[] = {name, nullptr};
  bool set_up = false;
  const auto outcome = run_desktop_app("com.harmalux.test.loopless", 1, argv,
                                       {.setup = [&](GtkApplication*) -> std::expected<void, std::string> {
                                          set_up = true;
                                          return {};
                                        },
                                        .started_again = [] {}});
  release.set_value();
  holder.join();
  EXPECT_TRUE(set_up);
  EXPECT_EQ(outcome.end, DesktopEnd::run_failed) << outcome.error;
  EXPECT_FALSE(outcome.error.empty());
}

}  // namespace
}  // namespace native_engine::platform
