/*
 * Renders 4000 blocks inside a scope that counts the heap use of the thread, and expects none.
 * Players, note lists, rings and buffers are built before the scope opens; inside it they are
 * moved through rings into the render call, and what it replaces waits in the retired ring. The
 * checks after the loop show that the plugin was played and the updates were taken, so that a
 * count of zero means something.
 */
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "audio_rig.h"

namespace native_engine::audio {
namespace {

using synth::Command;
using testing::CountingPlugin;
using testing::Rig;

// Thousands of blocks with everything the callback serves: live notes on the synth, the General MIDI
// player and a live-lane plugin, MIDI input with held-back note-offs, monitored input, a playing
// project that is replaced, cleared and given new notes. Not one allocation or free on the way.
TEST(OutputCallbackHeap, ThousandsOfBusyBlocksTouchNoHeap) {
  constexpr int BLOCKS = 4000;
  constexpr std::size_t FRAMES = 256;
  Rig rig;
  AudioState& s = rig.state();
  s.install_font(harmalux::testing::general_midi_bank());

  auto midi = harmalux::make_spsc_ring<midi::MidiEvent>(midi::MidiInputQueue::CAPACITY);
  s.midi_inputs.push_back({"keys", midi.consumer});
  auto monitor = harmalux::make_spsc_ring<float>(8192);
  s.monitor = monitor.consumer;
  const std::vector<float> captured(2 * FRAMES, 0.25f);

  CountingPlugin::Counts counts;
  std::vector<std::unique_ptr<project::ProjectPlayer>> players;
  std::vector<project::NoteEvents> note_lists;
  // Eight of each fit the schedule below: players go out at blocks 0, 500 ... 3500 and note lists
  // at 250, 750 ... 3750, so both vectors are used up by the end.
  for (int i = 0; i < 8; ++i) {
    auto player = testing::plain_player(3, 2);
    testing::give_plugin(*player, 1, counts);
    player->lanes[1].events = {{0.0, 60, 100}, {0.5, 60, 0}, {1.0, 64, 90}, {30.0, 64, 0}};
    player->live_lane = i % 2 ? std::optional<std::size_t>(1) : std::nullopt;
    player->monitor_lane = 2;
    players.push_back(std::move(player));
    note_lists.push_back({{0.25, 67, 100}, {0.75, 67, 0}});
  }
  std::vector<float> buffer(FRAMES * 2);

  {
    harmalux::testing::AudioThreadScope scope;
    rig.push(Command::Play{0.0});
    for (int block = 0; block < BLOCKS; ++block) {
      const auto key = static_cast<std::uint8_t>(36 + block % 48);
      if (block % 500 == 0 && !players.empty()) {
        (void)rig.updates.producer.push(
            project::ProjectUpdate{project::ProjectUpdate::Player{std::move(players.back())}});
        players.pop_back();
      }
      if (block % 500 == 250 && !note_lists.empty()) {
        (void)rig.updates.producer.push(
            project::ProjectUpdate{project::ProjectUpdate::Notes{1, std::move(note_lists.back())}});
        note_lists.pop_back();
      }
      if (block % 1000 == 999) rig.clear();
      if (block % 1000 == 0) rig.push(Command::Play{0.0});
      if (block % 300 == 0) rig.push(Command::UseGm{static_cast<std::uint16_t>(block % 600 ? 0 : 128), 10});
      if (block % 300 == 150) rig.push(Command::SetPreset{static_cast<std::size_t>(block % 6)});
      rig.push(Command::NoteOn{key, 100});
      // Ends the note begun three blocks earlier: block 10 starts key 46 and ends key 43, which
      // block 7 started. Notes therefore overlap across blocks.
      rig.push(Command::NoteOff{static_cast<std::uint8_t>(key - 3)});
      rig.push(Command::SetLaneMix{0, 0.8f, -0.2f, false, block % 7 == 0});
      rig.push(Command::SetMasterLevel{1.2f});

      const harmalux::Instant now = harmalux::MonoClock::now();
      (void)midi.producer.push({now, {0x90, static_cast<std::uint8_t>(key + 1), 90}, 3});
      (void)midi.producer.push({now, {0x80, static_cast<std::uint8_t>(key + 1), 0}, 3});
      (void)midi.producer.push({now, {0xE0, 0, 70}, 3});
      monitor.producer.push_slice(captured);

      render(*rig.audio, buffer, {now, now}, 2, Rig::RATE);
      // Empties the telemetry after each block, so that the bounded ring has room for the next
      // one.
      while (rig.telemetry.consumer.try_pop()) {
      }
    }
    // The counts are copied before the assertions, so nothing the assertions do can change them.
    const auto counted = scope.counted();
    EXPECT_EQ(counted.allocations, 0u);
    EXPECT_EQ(counted.frees, 0u);
  }
  EXPECT_GT(counts.note_ons, 0);
  // A block that finds the state locked is not counted in callbacks, so reaching 4000 shows that
  // the loop was not passed in silence.
  EXPECT_GT(s.callbacks, static_cast<std::uint32_t>(BLOCKS - 1));
  std::size_t retired = 0;
  while (rig.retired.consumer.try_pop()) ++retired;
  // The retired ring is emptied after the scope has closed, so the old players and note lists are
  // freed here without being counted.
  EXPECT_GE(retired, 8u);
}

}  // namespace
}  // namespace native_engine::audio
