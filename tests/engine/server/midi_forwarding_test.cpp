// MIDI input on its way to the pages: 64 events a queue per tick, in order, and a forwarding task
// that sleeps while no MIDI comes yet wakes for the next event.
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/midi/input_callback.h"
#include "engine/server/midi_forwarding.h"
#include "server_rig.h"

namespace native_engine::server::testing {
namespace {

class MidiForwarding : public ServerRig {
 protected:
  // A monitor queue named `name` in the engine's list, fed the way the MIDI hub feeds it.
  void add_input(const std::string& name) {
    auto audio = harmalux::make_spsc_ring<midi::MidiEvent>(midi::MonitorQueue::CAPACITY);
    auto monitor = harmalux::make_spsc_ring<midi::MonitorEvent>(midi::MonitorQueue::CAPACITY);
    midi::MonitorQueues& monitors = probe().monitors();
    rings = std::make_unique<midi::InputRings>(
        midi::InputRings{std::move(audio.producer), std::move(monitor.producer), &monitors.arrivals});
    const std::scoped_lock lock(monitors.mutex);
    monitors.queues.push_back(midi::MonitorQueue{name, std::move(monitor.consumer)});
  }

  void play(std::uint8_t status, std::uint8_t key, std::uint8_t velocity) {
    const std::array<std::uint8_t, 3> bytes{status, key, velocity};
    midi::on_message(0.0, bytes, rings.get());
  }

  std::unique_ptr<midi::InputRings> rings;
};

TEST_F(MidiForwarding, ATickTakesAtMost64EventsAQueueInArrivalOrder) {
  start();
  // The server's own task must not drain the queue under the test: it has none until it is added,
  // and the test forwards with the same function, so stop serving first.
  server.reset();
  add_input("Keys");
  for (int i = 0; i < 100; ++i) play(0x90, static_cast<std::uint8_t>(i), 0);
  std::vector<std::string> sent;
  const auto send = [&sent](std::string text) { sent.push_back(std::move(text)); };
  EXPECT_EQ(forward_midi_once(*shared, false, send), MIDI_EVENTS_PER_TICK);
  EXPECT_EQ(forward_midi_once(*shared, false, send), 36u);
  EXPECT_EQ(forward_midi_once(*shared, false, send), 0u);
  ASSERT_EQ(sent.size(), 100u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(member(sent[i], "type"), R"("midi")");
    EXPECT_EQ(member(sent[i], "input"), R"("Keys")");
    EXPECT_EQ(member(sent[i], "bytes"), fmt::format("[144,{},0]", i));
  }
}

TEST_F(MidiForwarding, AnEventAfterAQuietSpellReachesThePageAndANoteOnCounts) {
  start();
  add_input("Keys");
  auto page = this->page();
  ASSERT_NE(page, nullptr);
  // Long enough for the forwarding task to find nothing and go to sleep.
  std::this_thread::sleep_for(200ms);
  play(0x90, 60, 100);
  const auto midi = page->read_type("midi");
  ASSERT_TRUE(midi);
  EXPECT_EQ(member(*midi, "bytes"), "[144,60,100]");
  EXPECT_EQ(member(*midi, "input"), R"("Keys")");
  {
    const std::optional<state::LastNote> note = shared->last_heard_note();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->note, 60);
    EXPECT_EQ(note->source, "Keys");
  }
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(50ms);
    play(0x80, static_cast<std::uint8_t>(61 + round), 0);
    const auto next = page->read_type("midi");
    ASSERT_TRUE(next) << "round " << round;
    EXPECT_EQ(member(*next, "bytes"), fmt::format("[128,{},0]", 61 + round));
  }
}

TEST_F(MidiForwarding, ServingStopsWhileTheTaskSleeps) {
  start();
  std::this_thread::sleep_for(100ms);
  server.reset();  // would hang here if the sleeping task were never woken
  SUCCEED();
}

}  // namespace
}  // namespace native_engine::server::testing
