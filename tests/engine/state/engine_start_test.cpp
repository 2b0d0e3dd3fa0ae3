// Start-up on the clocked fake device: every part comes up, pages can be served at once, and a
// project reaches the output callback through a rebuild.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"
#include "engine/settings/preferences.h"
#include "engine/state/engine.h"
#include "engine/state/retired.h"
#include "platform/audio/fake_host.h"
#include "state_rig.h"

namespace native_engine::state::testing {
namespace {

using namespace std::chrono_literals;
using harmalux::testing::wait_until;
using harmalux::testing::HANG_LIMIT;

class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    home = harmalux::testing::scratch_dir("engine_start");
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
    env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
    settings::write_preference(settings::preferred_input_file(), "Mic");
    fake->add_device({{"Speakers", "spk", true, false}, {2, 44100, platform::BufferRange{32, 2048}}});
    fake->add_device({{"Mic", "mic", false, true}});
    fake->set_default_output("spk");
  }

  harmalux::testing::ScopedEnv env;
  std::filesystem::path home;
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
};

TEST_F(EngineStart, ComesUpAndPlaysAProject) {
  settings::EngineConfig config;
  config.frames = 16;
  config.port = 47999;
  config.origins = {"https://*.harmalux.app"};
  Engine engine = Engine::start(config, fake);
  Shared& shared = *engine.shared;
  EXPECT_EQ(engine.port, 47999);
  EXPECT_EQ(shared.allowed_origins(), config.origins);
  const Shared::InputView input = shared.input_view();
  EXPECT_EQ(input.preferred, "Mic");
  EXPECT_THAT(input.devices, ::testing::ElementsAre("Mic"));

  // The output opens on the audio-host thread, clamped to the device's range, and the plugin scan
  // counts a revision of its own.
  ASSERT_TRUE(wait_until([&] { return shared.output_info().sample_rate == 44100; }, HANG_LIMIT));
  ASSERT_TRUE(wait_until([&] { return shared.current_revision() >= 2; }, HANG_LIMIT));
  auto hello = std::get<protocol::ServerMessage::Hello>(shared.hello().kind);
  EXPECT_EQ(hello.output_device, "Speakers");
  EXPECT_EQ(hello.buffer_frames, 32u);
  EXPECT_EQ(hello.buffer_range, (std::array<std::uint32_t, 2>{32, 2048}));
  EXPECT_TRUE(hello.plugins.empty());
  EXPECT_TRUE(std::holds_alternative<midi::VirtualMidiOff>(hello.virtual_midi));
  EXPECT_EQ(SharedProbe{shared}.sound().get().sample_rate, 44100u);

  // A project goes from "setProject" through a rebuild to the output callback.
  ASSERT_TRUE(*shared.handle({Message::SetProject{project_of(2)}}));
  shared.rebuild_project();
  fake->advance(2);
  ASSERT_EQ(SharedProbe{shared}.player_lanes(), 2u);
  // A second build replaces it; the first comes back and is freed off the calling thread.
  ASSERT_TRUE(*shared.handle({Message::SetProject{project_of(3)}}));
  shared.rebuild_project();
  fake->advance(2);
  std::vector<std::function<void()>> tasks;
  EXPECT_EQ(free_retired(engine.retired, [&](std::function<void()> task) { tasks.push_back(std::move(task)); }), 1u);
  for (auto& task : tasks) task();
  // Live notes reach the output callback too.
  ASSERT_TRUE(shared.handle({Message::NoteOn{60, 100}}));
  fake->advance(4);
  EXPECT_GT(engine.telemetry.size(), 0u);
}

}  // namespace
}  // namespace native_engine::state::testing
