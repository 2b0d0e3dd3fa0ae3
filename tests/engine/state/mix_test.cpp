// "setMix": only what changed reaches the audio side; inserts retune in place or ask for a rebuild;
// plugin states are restored once, outside the project lock.

#include <chrono>
#include <future>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_rig.h"

namespace native_engine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

effects::InsertSpec insert(std::string id, std::string type) {
  effects::InsertSpec spec;
  spec.id = std::move(id);
  spec.type = std::move(type);
  spec.enabled = true;
  return spec;
}

effects::InsertSpec eq(std::string id, float gain) {
  effects::InsertSpec spec = insert(std::move(id), "eq");
  spec.eq_bands.push_back({"peaking", 1000.0f, gain, 1.0f, true});
  return spec;
}

effects::InsertSpec plugin(std::string id, std::optional<std::string> state) {
  effects::InsertSpec spec = insert(std::move(id), "native");
  spec.plugin_id = "clap:fake";
  spec.plugin_state = std::move(state);
  return spec;
}

// Two lanes and one bus; lane "a" sends 0.5 to the bus and has a fade before an EQ.
project::ProjectSpec mixed_project() {
  project::ProjectSpec spec = project_of(0);
  spec.lanes = {lane("a"), lane("b")};
  spec.buses.push_back({"bus", 1.0f, {}});
  spec.lanes[0].sends["bus"] = 0.5f;
  spec.lanes[0].inserts = {insert("fade", "fadeIn"), eq("eq", 0.0f)};
  spec.master_inserts = {plugin("fx", std::nullopt)};
  return spec;
}

// The page's mixer state matching mixed_project.
Message::SetMix mix_of(const project::ProjectSpec& spec) {
  Message::SetMix mix;
  mix.master = 1.0f;
  for (const auto& lane : spec.lanes) {
    mix.lanes.push_back({lane.id, lane.gain, lane.pan, lane.mute, lane.solo, lane.sends, lane.inserts});
  }
  for (const auto& bus : spec.buses) mix.buses.push_back({bus.id, bus.return_level, bus.inserts});
  mix.master_inserts = spec.master_inserts;
  return mix;
}

Answer send(Rig& rig, Message::SetMix mix) { return rig.shared->handle({std::move(mix)}); }

TEST(Mix, OnlyChangesBecomeCommands) {
  Rig rig;
  rig.store(mixed_project());
  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[1].gain = 0.5f;
  mix.buses[0].return_level = 0.25f;
  mix.master = 0.9f;
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_THAT(describe_all(rig.drain_commands()),
              ElementsAre("SetMasterLevel 0.9", "SetLaneMix 1 0.5 0 false false", "SetBusReturn 0 0.25"));
  // The same again: only the master level.
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 0.9"));
  EXPECT_EQ(rig.stored()->lanes[1].gain, 0.5f);
  EXPECT_EQ(rig.stored()->buses[0].return_level, 0.25f);
}

TEST(Mix, ANaNGainIsAlwaysAChange) {
  Rig rig;
  rig.store(mixed_project());
  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[0].gain = std::nanf("");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(*send(rig, mix));
    EXPECT_EQ(rig.drain_commands().size(), 2u);
  }
}

TEST(Mix, ALaneWithoutSendsSilencesItsSends) {
  Rig rig;
  rig.store(mixed_project());
  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[0].sends.clear();
  mix.lanes[1].sends["elsewhere"] = 1.0f;  // no bus of the project: no command
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1", "SetLaneSend 0 0 0"));
  EXPECT_TRUE(rig.stored()->lanes[0].sends.empty());
}

TEST(Mix, AnEqChangeRetunesInPlaceSkippingRanges) {
  Rig rig;
  rig.store(mixed_project());
  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[0].inserts[1].eq_bands[0].gain = 6.0f;
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1", "RetuneInsert lane 0 0 bands 1 true"));
  EXPECT_EQ(rig.stored()->lanes[0].inserts[1].eq_bands[0].gain, 6.0f);
}

struct StructureCase {
  std::string name;
  std::function<void(std::vector<effects::InsertSpec>&)> change;
  std::size_t stored_length;
};

class StructureChanges : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureChanges, AskForARebuildAndSendNothing) {
  Rig rig;
  rig.store(mixed_project());
  Message::SetMix mix = mix_of(mixed_project());
  GetParam().change(mix.lanes[0].inserts);
  EXPECT_TRUE(*send(rig, mix));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1"));
  EXPECT_EQ(rig.stored()->lanes[0].inserts.size(), GetParam().stored_length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StructureChanges,
    ::testing::Values(StructureCase{"TypeChanged", [](auto& inserts) { inserts[1].type = "compressor"; }, 2},
                      StructureCase{"RangeMoved", [](auto& inserts) { inserts[0].params["startSeconds"] = 1; }, 2},
                      StructureCase{"OneMore", [](auto& inserts) { inserts.push_back(eq("late", 1.0f)); }, 2},
                      StructureCase{"OneFewer", [](auto& inserts) { inserts.pop_back(); }, 2}),
    [](const auto& info) { return info.param.name; });

TEST(Mix, WithoutAProjectOnlyTheMasterLevelGoes) {
  Rig rig;
  EXPECT_FALSE(*send(rig, mix_of(mixed_project())));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1"));
}

TEST(Mix, AFullCommandRingEndsTheRequest) {
  Rig rig;
  rig.store(mixed_project());
  for (std::size_t i = 0; i < audio::COMMAND_SLOTS - 1; ++i) ASSERT_TRUE(rig.shared->command({synth::Command::Stop{}}));
  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[0].gain = 0.1f;
  mix.lanes[1].gain = 0.2f;
  const Answer answer = send(rig, mix);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The engine is busy; try again");
  // Written before the failure stays written.
  EXPECT_EQ(rig.stored()->lanes[0].gain, 0.1f);
  EXPECT_EQ(rig.stored()->lanes[1].gain, 1.0f);
}

TEST(Mix, APluginStateIsRestoredOnceAndARefusedOneNotAgain) {
  Rig rig;
  rig.store(mixed_project());
  auto control = std::make_shared<FakeControl>();
  rig.probe().add_control("fx", control);
  Message::SetMix mix = mix_of(mixed_project());
  mix.master_inserts[0].plugin_state = "AQID";
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_FALSE(*send(rig, mix));
  ASSERT_EQ(control->restored.size(), 1u);
  EXPECT_THAT(control->restored[0], ElementsAre(1, 2, 3));

  control->refuse = "The plugin did not take its state";
  mix.master_inserts[0].plugin_state = "BAUG";
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_EQ(control->restored.size(), 2u);
  EXPECT_EQ(rig.probe().plugin_states().at("fx"), "BAUG");

  // A text that does not decode is skipped and not remembered.
  mix.master_inserts[0].plugin_state = "not base64!";
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_EQ(control->restored.size(), 2u);
  EXPECT_EQ(rig.probe().plugin_states().at("fx"), "BAUG");
}

// A restore waits for the main thread, which may itself wait for `project` (the status window
// counts the project's lanes). The restore must therefore run with `project` released.
TEST(Mix, APluginRestoreNeverHoldsTheProjectLock) {
  Rig rig;
  rig.store(mixed_project());
  auto control = std::make_shared<FakeControl>();
  bool project_free = false;
  control->on_set_state = [&] {
    // Stands in for the main thread: it reads the project while the restore waits for it.
    auto main_thread = std::async(std::launch::async, [&] { return rig.shared->project_lanes(); });
    project_free = main_thread.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!project_free) {
      std::mutex& project = rig.probe().project_mutex();
      project.unlock();  // let the stand-in finish so that the test can end
      main_thread.wait();
      project.lock();
    }
  };
  rig.probe().add_control("fx", control);
  Message::SetMix mix = mix_of(mixed_project());
  mix.master_inserts[0].plugin_state = "AQID";
  EXPECT_FALSE(*send(rig, mix));
  EXPECT_TRUE(project_free);
  EXPECT_EQ(control->restored.size(), 1u);
}

// A rebuild that copied the project before the mix changed must not win: while one runs or
// waits, "setMix" writes the stored project, sends nothing indexed and asks for a rebuild.
TEST(Mix, AMixDuringARebuildAsksForAnother) {
  Rig rig;
  rig.store(mixed_project());
  std::promise<void> copied;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  rig.probe().set_player_builder([&](const project::ProjectSpec& spec, const media::MediaLibrary&,
                                     const synth::SharedSoundFont&, std::uint32_t, const project::Routing&) {
    if (std::exchange(first, false)) {
      copied.set_value();
      released.wait();
    }
    return plain_build(spec);
  });
  auto rebuild = std::async(std::launch::async, [&] { rig.shared->rebuild_project(); });
  copied.get_future().wait();

  Message::SetMix mix = mix_of(mixed_project());
  mix.lanes[0].gain = 0.3f;
  const Answer answer = send(rig, mix);
  release.set_value();
  rebuild.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1"));

  rig.shared->rebuild_project();
  const auto player = rig.last_player();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->lanes[0].gain, 0.3f);
}

// Between a "setProject" that moves lanes and the build it asks for, the player that plays has the
// old order: a mix names lanes by the new one, so it waits for that build instead of muting the lane
// that now sits at the old position.
TEST(Mix, AMixBeforeTheBuildOfAReorderedProjectWaitsForIt) {
  Rig rig;
  ASSERT_TRUE(*rig.shared->handle({Message::SetProject{mixed_project()}}));
  rig.shared->rebuild_project();
  rig.drain_updates();
  project::ProjectSpec swapped = mixed_project();
  std::swap(swapped.lanes[0], swapped.lanes[1]);
  ASSERT_TRUE(*rig.shared->handle({Message::SetProject{swapped}}));

  Message::SetMix mix = mix_of(swapped);
  mix.lanes[1].mute = true;  // lane "a", now second
  const Answer answer = send(rig, mix);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1"));

  rig.shared->rebuild_project();
  const auto player = rig.last_player();
  ASSERT_TRUE(player);
  ASSERT_EQ(player->lanes[1].id, "a");
  EXPECT_TRUE(player->lanes[1].mute);
  mix.lanes[0].mute = true;
  EXPECT_FALSE(*send(rig, mix)) << "the installed player has the stored order again";
  const auto commands = rig.drain_commands();
  EXPECT_THAT(describe_all(commands), ElementsAre("SetMasterLevel 1", "SetLaneMix 0 1 0 true false"));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<synth::Command::SetLaneMix>(commands[1].kind).player, player->build_id) << "meant for that player";
  EXPECT_NE(player->build_id, 0u);
}

// A route chosen while a build runs reaches the player that a following build installs.
TEST(Mix, RoutesChosenDuringARebuildReachTheNextPlayer) {
  Rig rig;
  rig.store(project_of(3));
  std::promise<void> copied;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  rig.probe().set_player_builder([&](const project::ProjectSpec& spec, const media::MediaLibrary&,
                                     const synth::SharedSoundFont&, std::uint32_t, const project::Routing& routing) {
    if (std::exchange(first, false)) {
      copied.set_value();
      released.wait();
    }
    project::ProjectPlayer player = plain_build(spec);
    if (routing.live_lane) player.live_lane = project::lane_index(spec, *routing.live_lane);
    if (routing.monitor_lane) player.monitor_lane = project::lane_index(spec, *routing.monitor_lane);
    return player;
  });
  auto rebuild = std::async(std::launch::async, [&] { rig.shared->rebuild_project(); });
  copied.get_future().wait();
  const Answer live = rig.shared->handle({Message::SetLiveLane{"lane-2"}});
  const Answer monitor = rig.shared->handle({Message::SetMonitorLane{"lane-1"}});
  release.set_value();
  rebuild.wait();
  ASSERT_TRUE(live && monitor);
  EXPECT_TRUE(*live);
  EXPECT_TRUE(*monitor);
  EXPECT_THAT(rig.drain_commands(), IsEmpty());
  rig.shared->rebuild_project();
  const auto player = rig.last_player();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->live_lane, 2u);
  EXPECT_EQ(player->monitor_lane, 1u);
}

// The states a build loads into its plugins are the ones known to be in them: a mix that brings
// back a state restored before that build is restored again.
TEST(Mix, PluginStatesFollowTheStatesABuildLoads) {
  Rig rig;
  auto control = std::make_shared<FakeControl>();
  rig.probe().set_player_builder([control](const project::ProjectSpec& spec, const media::MediaLibrary&,
                                           const synth::SharedSoundFont&, std::uint32_t, const project::Routing&) {
    project::ProjectPlayer player = plain_build(spec);
    effects::Insert fx;
    fx.id = "fx";
    fx.type = "native";
    fx.kind = effects::kinds::Native{std::make_unique<FakePlugin>(control)};
    player.master.effects.push_back(std::move(fx));
    return player;
  });
  project::ProjectSpec spec = mixed_project();
  spec.master_inserts = {plugin("fx", "Qg==")};
  ASSERT_TRUE(*rig.shared->handle({Message::SetProject{spec}}));
  rig.shared->rebuild_project();
  Message::SetMix mix = mix_of(spec);
  mix.master_inserts = {plugin("fx", "QQ==")};
  EXPECT_FALSE(*send(rig, mix));
  ASSERT_TRUE(*rig.shared->handle({Message::SetProject{spec}})) << "the project's own state again";
  rig.shared->rebuild_project();
  EXPECT_FALSE(*send(rig, mix));
  const std::scoped_lock lock(control->mutex);
  EXPECT_EQ(control->restored, (std::vector<std::vector<std::uint8_t>>{{'A'}, {'A'}}));
}

// Under load, in every interleaving of a rebuild and a fader move, a build that copied the project
// before the move and was handed over after it is followed by another rebuild, which plays it.
TEST(Mix, AFaderMoveRacingARebuildIsNeverLost) {
  Rig rig;
  std::atomic<int> phase{0};  // 0 before the move, 1 while it is handled, 2 after
  struct Build {
    float gain;
    int phase_at_end;
  };
  std::vector<Build> builds;
  std::mutex builds_mutex;
  std::mt19937 random(17);
  rig.probe().set_player_builder([&](const project::ProjectSpec& spec, const media::MediaLibrary&,
                                     const synth::SharedSoundFont&, std::uint32_t, const project::Routing&) {
    project::ProjectPlayer player = plain_build(spec);
    spin(2000);
    const std::scoped_lock lock(builds_mutex);
    builds.push_back({spec.lanes[1].gain, phase.load()});
    return player;
  });
  int overlapped = 0;
  for (int round = 0; round < 2000; ++round) {
    project::ProjectSpec spec = mixed_project();
    rig.store(spec);
    builds.clear();
    phase = 0;
    const float gain = static_cast<float>(round + 1) / 4096.0f;
    Message::SetMix mix = mix_of(spec);
    mix.lanes[1].gain = gain;
    std::atomic<bool> going{false};
    std::thread builder([&] {
      going = true;
      rig.shared->rebuild_project();
    });
    while (!going.load()) std::this_thread::yield();
    spin(random() % 4000);
    phase = 1;
    const Answer answer = send(rig, mix);
    phase = 2;
    builder.join();
    ASSERT_TRUE(answer);
    ASSERT_EQ(builds.size(), 1u);
    if (builds[0].gain != gain && builds[0].phase_at_end == 2) {
      ++overlapped;
      ASSERT_TRUE(*answer) << "round " << round << ": a stale build was handed over after the move";
    }
    if (*answer) rig.shared->rebuild_project();
    const auto player = rig.last_player();
    ASSERT_TRUE(player);
    rig.drain_commands();
    if (*answer) {
      ASSERT_EQ(player->lanes[1].gain, gain) << "round " << round;
    }
  }
  // The interleaving that matters occurred.
  EXPECT_GT(overlapped, 0);
}

// An index beyond 16 bits is never truncated into another lane's.
TEST(Mix, LanesBeyondSixteenBitsAreNeverAddressedByATruncatedIndex) {
  Rig rig;
  rig.store(project_of(65537));
  Message::SetMix mix;
  mix.master = 1.0f;
  mix.lanes.push_back({"lane-65536", 0.5f, 0.0f, false, false, {}, {}});
  mix.lanes.push_back({"lane-1", 0.5f, 0.0f, false, false, {}, {}});
  EXPECT_TRUE(*send(rig, std::move(mix)));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMasterLevel 1", "SetLaneMix 1 0.5 0 false false"));
  EXPECT_EQ(rig.stored()->lanes[65536].gain, 0.5f);

  EXPECT_TRUE(*rig.shared->handle({Message::SetLiveLane{"lane-65536"}}));
  EXPECT_THAT(rig.drain_commands(), IsEmpty());
  EXPECT_EQ(rig.probe().routing().live_lane, "lane-65536");
  EXPECT_FALSE(*rig.shared->handle({Message::SetMonitorLane{"lane-65535"}}));
  EXPECT_THAT(describe_all(rig.drain_commands()), ElementsAre("SetMonitorLane 65535"));
}

}  // namespace
}  // namespace native_engine::state::testing
