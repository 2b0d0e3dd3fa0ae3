// The main-thread runner: where work runs, what a dropped job gives, and that the first runner stays.
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "engine/plugins/main_thread.h"
#include "plugin_test_kit.h"

namespace {

using native_engine::plugins::has_main_runner;
using native_engine::plugins::is_main_thread;
using native_engine::plugins::on_main;

bool on_main_says_main() {
  return on_main([] { return is_main_thread(); }).value_or(false);
}

TEST(MainThread, WithoutARunnerWorkRunsOnTheCallingThread) {
  if (has_main_runner()) GTEST_SKIP() << "an earlier test in this process installed the runner";
  bool main_seen = true;
  std::thread([&] { main_seen = on_main_says_main(); }).join();
  EXPECT_FALSE(main_seen);
}

TEST(MainThread, OtherThreadsWaitForTheMainThreadWhichRunsItsOwnWorkInline) {
  plugin_tests::install_glib_runner();
  EXPECT_TRUE(on_main_says_main());  // the main thread never waits on itself
  bool from_worker = false;
  bool from_audio = true;
  plugin_tests::off_main([&] {
    from_worker = on_main_says_main();
    // The audio thread never waits: its work runs at once, where it is.
    harmalux::mark_audio_thread(true);
    from_audio = on_main_says_main();
    harmalux::mark_audio_thread(false);
  });
  EXPECT_TRUE(from_worker);
  EXPECT_FALSE(from_audio);
}

TEST(MainThread, ADroppedJobGivesNothingAndASecondRunnerIsNeverUsed) {
  plugin_tests::install_glib_runner();
  auto witness = std::make_shared<int>(0);
  bool second_used = false;
  native_engine::plugins::set_main_runner([witness, &second_used](native_engine::plugins::Job) { second_used = true; });
  EXPECT_EQ(witness.use_count(), 1) << "the second runner is dropped at once";

  std::optional<int> answer = 1;
  plugin_tests::drop_jobs = true;
  plugin_tests::off_main([&] { answer = on_main([] { return 42; }); });
  plugin_tests::drop_jobs = false;
  EXPECT_FALSE(answer);
  plugin_tests::off_main([&] { answer = on_main([] { return 42; }); });
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(second_used);
}

}  // namespace
