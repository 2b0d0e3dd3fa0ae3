// Project rebuilds: coalescing, the generation check, a full update ring, and the freeing of
// retired players off the server's threads.

// GCC 12 takes a moved-from variant holding a vector for uninitialised (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_rig.h"
#include "wait_until.h"
#include "engine/state/retired.h"

namespace native_engine::state::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A build that lasts until the test opens its gate, counting builds and the lane count each one
// saw: however slowly the test's own thread runs, its requests all land during the first build.
struct GatedBuilds {
  std::mutex mutex;
  std::vector<std::size_t> lanes_seen;
  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();

  PlayerBuilder builder() {
    return [this](const project::ProjectSpec& spec, const media::MediaLibrary&, const synth::SharedSoundFont&,
                  std::uint32_t, const project::Routing&) {
      gate.wait();
      const std::scoped_lock lock(mutex);
      lanes_seen.push_back(spec.lanes.size());
      return plain_build(spec);
    };
  }
};

// A build whose player holds one plugin instrument with the given control.
PlayerBuilder with_plugin(std::shared_ptr<plugins::PluginControl> control) {
  return [control](const project::ProjectSpec& spec, const media::MediaLibrary&, const synth::SharedSoundFont&,
                   std::uint32_t, const project::Routing&) {
    project::ProjectPlayer player = plain_build(spec);
    player.lanes[0].instrument.kind = std::make_unique<FakePlugin>(control);
    return player;
  };
}

TEST(Rebuild, RequestsDuringABuildCauseExactlyOneMore) {
  Rig rig;
  GatedBuilds slow;
  rig.probe().set_player_builder(slow.builder());
  rig.store(project_of(1));
  std::thread first([&] { rig.shared->rebuild_project(); });
  const bool building = harmalux::testing::wait_until([&] { return rig.probe().rebuilding(); }, 60000ms);
  if (building) {
    rig.store(project_of(2));
    for (int i = 0; i < 3; ++i) {
      std::thread([&] { rig.shared->rebuild_project(); }).join();  // returns at once
    }
    rig.store(project_of(3));
  }
  slow.opened.set_value();
  first.join();
  ASSERT_TRUE(building);
  EXPECT_THAT(slow.lanes_seen, ElementsAre(1, 3));
  EXPECT_EQ(rig.drain_updates().size(), 2u);
  EXPECT_FALSE(rig.probe().rebuilding());
  EXPECT_FALSE(rig.probe().rebuild_requested());
}

TEST(Rebuild, WithoutAProjectNothingIsBuilt) {
  Rig rig;
  const std::uint64_t before = rig.revision();
  rig.shared->rebuild_project();
  EXPECT_THAT(rig.drain_updates(), IsEmpty());
  EXPECT_EQ(rig.revision(), before);
  EXPECT_EQ(rig.probe().generation(), 0u);
}

TEST(Rebuild, AHandedOverBuildReplacesControlsAndCountsMissingClips) {
  Rig rig;
  auto control = std::make_shared<FakeControl>();
  rig.probe().set_player_builder([&](const project::ProjectSpec& spec, const media::MediaLibrary& media,
                                     const synth::SharedSoundFont& font, std::uint32_t rate,
                                     const project::Routing& routing) {
    project::ProjectPlayer player = with_plugin(control)(spec, media, font, rate, routing);
    player.missing = 2;
    return player;
  });
  rig.probe().add_control("old", std::make_shared<FakeControl>());
  rig.store(project_of(1));
  const std::uint64_t before = rig.revision();
  rig.shared->rebuild_project();
  EXPECT_EQ(rig.revision(), before + 1);
  EXPECT_EQ(rig.probe().missing_clips(), 2u);
  EXPECT_EQ(rig.probe().controls().size(), 1u);
  EXPECT_EQ(rig.probe().controls().at("instrument:lane-0"), control);
  auto hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_EQ(hello.project, (protocol::ProjectInfo{1, 2}));
}

TEST(Rebuild, ARealBuildUsesTheRoutingIds) {
  Rig rig;
  rig.probe().set_player_builder(project::ProjectPlayer::build);
  rig.store(project_of(3));
  rig.probe().set_live_lane("lane-2");
  rig.shared->rebuild_project();
  auto player = rig.last_player();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->lanes.size(), 3u);
  EXPECT_EQ(player->live_lane, 2u);
}

// "clearProject" while a build runs: the build is never installed and the controls stay empty.
TEST(Rebuild, AClearDuringABuildDropsIt) {
  Rig rig;
  auto control = std::make_shared<FakeControl>();
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.probe().set_player_builder([&](const project::ProjectSpec& spec, const media::MediaLibrary& media,
                                     const synth::SharedSoundFont& font, std::uint32_t rate,
                                     const project::Routing& routing) {
    started.set_value();
    released.wait();
    return with_plugin(control)(spec, media, font, rate, routing);
  });
  rig.store(project_of(1));
  auto rebuild = std::async(std::launch::async, [&] { rig.shared->rebuild_project(); });
  started.get_future().wait();
  const std::uint64_t before = rig.revision();
  ASSERT_TRUE(rig.shared->handle({Message::ClearProject{}}));
  release.set_value();
  rebuild.wait();
  EXPECT_THAT(rig.update_kinds(), ElementsAre("Clear"));
  EXPECT_TRUE(rig.probe().controls().empty());
  EXPECT_EQ(rig.revision(), before + 1) << "only the clear's own";
  EXPECT_EQ(control.use_count(), 1) << "the dropped player's plugin is gone";
}

// Under load, whatever the interleaving, once a clear has been answered no player of the cleared
// project reaches the ring after the clear, and no control of it stays.
TEST(Rebuild, AClearRacingARebuildNeverBringsTheProjectBack) {
  Rig rig;
  auto control = std::make_shared<FakeControl>();
  rig.probe().set_player_builder(with_plugin(control));
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    rig.store(project_of(1));
    std::atomic<bool> going{false};
    std::thread builder([&] {
      going = true;
      rig.shared->rebuild_project();
    });
    while (!going.load()) std::this_thread::yield();
    spin(random() % 4000);
    ASSERT_TRUE(rig.shared->handle({Message::ClearProject{}}));
    const std::vector<std::string> until_clear = rig.update_kinds();
    builder.join();
    ASSERT_THAT(rig.update_kinds(), IsEmpty()) << "round " << round << ": a player followed the clear";
    ASSERT_TRUE(rig.probe().controls().empty()) << "round " << round;
    ASSERT_LE(until_clear.size(), 2u);
    ASSERT_EQ(until_clear.back(), "Clear");
  }
}

// A full update ring keeps the old controls (the new player never played) and tries again.
TEST(Rebuild, AFullRingKeepsTheOldControlsAndRetries) {
  Rig rig;
  auto old_control = std::make_shared<FakeControl>();
  auto new_control = std::make_shared<FakeControl>();
  rig.probe().add_control("instrument:lane-0", old_control);
  rig.probe().set_player_builder(with_plugin(new_control));
  for (std::size_t i = 0; i < audio::UPDATE_SLOTS; ++i) {
    ASSERT_TRUE(rig.updates.producer.push({project::ProjectUpdate::Notes{0, {}}}));
  }
  rig.store(project_of(1));
  const std::uint64_t before = rig.revision();
  std::thread rebuild([&] { rig.shared->rebuild_project(); });
  // The build has its generation, so it is building or waiting for room: the old controls stay.
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return rig.probe().generation() == 1; }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(rig.probe().controls().at("instrument:lane-0"), old_control);
  EXPECT_EQ(rig.revision(), before);
  EXPECT_TRUE(rig.probe().rebuilding());

  // The output callback takes one update: the waiting player goes next.
  ASSERT_TRUE(rig.updates.consumer.try_pop());
  rebuild.join();
  EXPECT_EQ(rig.probe().controls().at("instrument:lane-0"), new_control);
  EXPECT_EQ(rig.revision(), before + 1);
  EXPECT_TRUE(rig.last_player());
}

TEST(Rebuild, AFullRingGivesWayToANewerRequestOrAClear) {
  Rig rig;
  for (std::size_t i = 0; i < audio::UPDATE_SLOTS; ++i) {
    ASSERT_TRUE(rig.updates.producer.push({project::ProjectUpdate::Notes{0, {}}}));
  }
  rig.store(project_of(1));
  std::thread rebuild([&] { rig.shared->rebuild_project(); });
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return rig.probe().generation() == 1; }, harmalux::testing::HANG_LIMIT));
  std::this_thread::sleep_for(20ms);
  rig.store(project_of(2));
  rig.shared->rebuild_project();  // taken over by the waiting loop, which builds again
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return rig.probe().generation() == 2; }, harmalux::testing::HANG_LIMIT));
  // The clear finds no room on the full ring, yet the waiting build gives way to it.
  const Answer cleared = rig.shared->handle({Message::ClearProject{}});
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "The engine is busy; try again");
  rebuild.join();
  EXPECT_EQ(rig.drain_updates().size(), audio::UPDATE_SLOTS);
}

// Players that come back from the audio thread are freed on the blocking executor.
TEST(Rebuild, RetiredPlayersAreFreedOnTheBlockingExecutor) {
  auto ring = harmalux::make_spsc_ring<project::Retired>(audio::RETIRED_SLOTS);
  std::thread::id freed_on;
  auto player = std::make_unique<project::ProjectPlayer>();
  player->lanes.resize(1);
  player->lanes[0].instrument.kind =
      std::make_unique<FakePlugin>(nullptr, [&] { freed_on = std::this_thread::get_id(); });
  ASSERT_TRUE(ring.producer.push({project::Retired::Player{std::move(player)}}));
  ASSERT_TRUE(ring.producer.push({project::Retired::Notes{project::NoteEvents(3)}}));

  // The executor holds its tasks until the call has returned: what was freed by then was freed by
  // the caller, however quickly a pool thread would have run them.
  std::vector<std::function<void()>> posted;
  const std::size_t taken =
      free_retired(ring.consumer, [&](std::function<void()> task) { posted.push_back(std::move(task)); });
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(freed_on, std::thread::id{}) << "nothing is freed on the calling thread";
  std::vector<std::thread> pool;
  for (auto& task : posted) pool.emplace_back(std::move(task));
  for (auto& thread : pool) thread.join();
  EXPECT_NE(freed_on, std::thread::id{});
  EXPECT_NE(freed_on, std::this_thread::get_id());
  EXPECT_TRUE(ring.consumer.empty());
}

}  // namespace
}  // namespace native_engine::state::testing
