// Start-up on the private PulseAudio server: the engine opens the default sink, and a project sent
// by a page is playing in the output callback within moments.

#include <chrono>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"
#include "engine/state/engine.h"
#include "state_rig.h"

namespace native_engine::state::testing {
namespace {

using namespace std::chrono_literals;
using harmalux::testing::wait_until;
using harmalux::testing::HANG_LIMIT;

TEST(EngineStartAudio, OpensTheDefaultSinkAndPlaysAProject) {
  harmalux::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (harmalux::testing::scratch_dir("engine_start_audio") / "config").string());
  env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
  settings::EngineConfig config;
  config.frames = 256;
  Engine engine = Engine::start(config);
  Shared& shared = *engine.shared;
  ASSERT_TRUE(wait_until([&] { return shared.output_info().sample_rate != 0; }, HANG_LIMIT));
  const auto hello = std::get<protocol::ServerMessage::Hello>(shared.hello().kind);
  EXPECT_FALSE(hello.output_device.empty());
  EXPECT_EQ(hello.sample_rate, 48000u);
  EXPECT_EQ(hello.buffer_frames, 256u);
  EXPECT_EQ(hello.driver, "PulseAudio");

  ASSERT_TRUE(*shared.handle({Message::SetProject{project_of(2)}}));
  shared.rebuild_project();
  ASSERT_TRUE(wait_until(
      [&] {
        const SharedProbe probe{shared};
        return probe.player_lanes() && probe.callbacks() > 0;
      },
      10s));
  EXPECT_TRUE(wait_until([&] { return engine.telemetry.size() > 0; }, HANG_LIMIT));
}

}  // namespace
}  // namespace native_engine::state::testing
