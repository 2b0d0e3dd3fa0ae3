// The app's own main-thread runner: work posted from another thread runs on the main thread only,
// whenever its loop turns (also before the application runs), and work still queued when the loop
// ends is dropped unrun, waking whoever waits for it. The cases run in this order in one process:
// the last one ends the main loop for good.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/engine_hooks.h"
#include "engine/plugins/main_thread.h"
#include "platform/desktop/main_thread.h"

namespace harmalux_app {
namespace {

using namespace std::chrono_literals;

// Turns the default main context on this (the main) thread until `done` or the time is up.
template <class Done>
bool turn_main_loop_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(MainRunner, WorkPostedBeforeTheLoopRunsWaitsForTheMainThread) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the test runs on the process's main thread";
  const MainRunner runner = make_main_runner();
  std::atomic<pid_t> ran_on{0};
  // The poster could take the idle main context itself: the work must still not run there.
  std::thread([&] { runner([&] { ran_on.store(::gettid()); }); }).join();
  EXPECT_EQ(ran_on.load(), 0) << "nothing runs until the main loop turns";
  ASSERT_TRUE(turn_main_loop_until([&] { return ran_on.load() != 0; }));
  EXPECT_EQ(ran_on.load(), ::getpid());
}

TEST(MainRunner, PluginWorkFromAnotherThreadRunsOnTheMainLoop) {
  native_engine::plugins::set_main_runner(make_main_runner());
  auto call = std::async(std::launch::async, [] { return native_engine::plugins::on_main([] { return ::gettid(); }); });
  ASSERT_TRUE(turn_main_loop_until([&] { return call.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(call.get(), std::optional<pid_t>(::getpid()));
}

// Must stay last: the main loop ends here for good.
TEST(MainRunner, WorkQueuedWhenTheLoopEndsIsDroppedAndItsCallerWoken) {
  native_engine::plugins::set_main_runner(make_main_runner());
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return native_engine::plugins::on_main([&] { ran.store(true); return 7; });
  });
  // The call is queued (or, posted late, refused) and waits: the main loop does not turn here.
  native_engine::platform::close_main_queue();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the caller is woken";
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_FALSE(ran.load());

  // After the end nothing runs, not even inline on a thread that could take the context: the post
  // says so on standard error and returns.
  std::atomic<bool> late{false};
  ::testing::internal::CaptureStderr();
  std::thread([&] { make_main_runner()([&] { late.store(true); }); }).join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(late.load());
  EXPECT_EQ(said, "[app] could not reach the main thread: the event loop has ended\n");
}

}  // namespace
}  // namespace harmalux_app
