/*
 * Tests the output callback one block at a time, on a rig whose clock is moved by the test.
 * Commands, project updates, MIDI events and monitored input are queued in rings or set in the
 * state first; a call to block then renders them. What comes out is checked in the samples, the
 * telemetry, the state and the retired ring. Reading telemetry empties its ring, so a test that
 * looks twice sees what came in between.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include "audio_rig.h"
#include "base/thread.h"
#include "engine/audio/command_dispatch.h"
#include "engine/audio/live_midi.h"
#include "engine/media/media_library.h"
#include "engine/project/project_player.h"
#include "tests/support/engine_lines.h"

namespace native_engine::audio {
namespace {

using synth::Command;
using testing::CountingPlugin;
using testing::Rig;
using namespace std::chrono_literals;

// Puts the reading end into the state and returns the writing end. The ring is the size the real
// input queue uses.
harmalux::RingProducer<midi::MidiEvent> add_midi_input(AudioState& s) {
  auto ring = harmalux::make_spsc_ring<midi::MidiEvent>(midi::MidiInputQueue::CAPACITY);
  s.midi_inputs.push_back({"keys", ring.consumer});
  return ring.producer;
}

// The event length is the number of bytes given and the rest stay zero, so a test can send a
// message that is too short on purpose. A failed ASSERT leaves this helper, not the test that
// called it.
void send_midi(harmalux::RingProducer<midi::MidiEvent>& port, harmalux::Instant at,
               std::initializer_list<std::uint8_t> bytes) {
  midi::MidiEvent event{at, {}, static_cast<std::uint8_t>(bytes.size())};
  std::copy(bytes.begin(), bytes.end(), event.bytes.begin());
  ASSERT_TRUE(port.push(event));
}

// Drains the telemetry and keeps the note latencies, dropping other kinds. A second call without a
// block in between gives an empty list.
std::vector<float> latencies(Rig& rig) {
  std::vector<float> out;
  for (const auto& t : rig.drain_telemetry()) {
    if (auto* l = std::get_if<Telemetry::NoteLatency>(&t.kind)) out.push_back(l->ms);
  }
  return out;
}

TEST(OutputCallback, LateOnlyFromTheSeventeenthBlock) {
  struct Case {
    double gap_in_blocks;  // before the 17th block
    bool late;
  };
  // A block of 256 frames lasts 5.33 ms at 48000 Hz. A gap of 1.6 blocks is 8.53 ms and counts as
  // late, while 1.4 blocks, 7.47 ms, does not.
  const auto block_time = std::chrono::duration<double>(256.0 / Rig::RATE);
  for (const Case& c : {Case{1.6, true}, Case{1.4, false}}) {
    Rig rig;
    // Sixteen blocks far apart are never late.
    for (int i = 0; i < 16; ++i) {
      // The time given is what passes after this block, so the sixteenth call (i == 15) sets the
      // gap before the seventeenth block. The others leave five blocks' time, far beyond the
      // limit.
      rig.block(256, 2, std::chrono::duration_cast<harmalux::MonoClock::duration>(
                            block_time * (i == 15 ? c.gap_in_blocks : 5.0)));
    }
    std::vector<bool> late;
    rig.block();
    // std::get throws on any other kind, so this also checks that an idle block reports itself and
    // nothing more.
    for (const auto& t : rig.drain_telemetry()) late.push_back(std::get<Telemetry::Block>(t.kind).late);
    ASSERT_EQ(late.size(), 17u);
    EXPECT_EQ(std::count(late.begin(), late.end() - 1, true), 0);
    EXPECT_EQ(late.back(), c.late) << c.gap_in_blocks;
    EXPECT_EQ(rig.state().callbacks, 17u);
  }
}

TEST(OutputCallback, BusyStateGivesSilenceAndCountsAMiss) {
  Rig rig;
  rig.push(Command::NoteOn{60, 100});
  // The counter is global and other tests may have raised it, so it is compared with its value
  // from before.
  const std::uint64_t misses = LOCK_MISSES.load();
  rig.now = harmalux::process_start() + 123456ms;
  {
    // The block runs while the mutex is held, so it has to give up at once; a callback that waited
    // for the lock would never return here.
    std::scoped_lock held(rig.audio->mutex);
    EXPECT_EQ(testing::peak(rig.block()), 0.0f);
  }
  EXPECT_EQ(LOCK_MISSES.load(), misses + 1);
  EXPECT_EQ(LAST_CALLBACK_MS.load(), 123456u);
  EXPECT_TRUE(rig.drain_telemetry().empty());
  // A missed block leaves the state untouched. It shows only in the two global values, the miss
  // count and the time of the last callback.
  EXPECT_EQ(rig.state().callbacks, 0u);
  EXPECT_FALSE(rig.state().last_callback);
  EXPECT_GT(testing::peak(rig.block()), 0.0f) << "the command waited for the next block";
}

TEST(OutputCallback, NoteOffOfANoteStartedInTheSameBlockWaitsOneBlock) {
  Rig rig;
  AudioState& s = rig.state();
  auto port = add_midi_input(s);
  // Keys 20 to 52 are 33 notes, one more than can be held back. Odd keys end with a real note-off,
  // even keys with a note-on of velocity 0 on another channel, which counts as a note-off too.
  for (std::uint8_t key = 20; key < 53; ++key) {
    send_midi(port, rig.now, {0x90, key, 100});
    if (key % 2) {
      send_midi(port, rig.now, {0x80, key, 0});
    } else {
      send_midi(port, rig.now, {0x91, key, 0});
    }
  }
  send_midi(port, rig.now, {0x80, 90, 0});  // no note-on for it in this block: played at once
  rig.block();
  EXPECT_EQ(s.pending_count, 32u) << "the 33rd note-off is played at once";
  EXPECT_EQ(s.pending_midi[0], (MidiMessage{0x91, 20, 0}));
  // Counts voices that are active and not yet released, which tells a held note from one that is
  // fading out.
  auto held_down = [&s] {
    return std::ranges::count_if(s.synth.voices(), [](const synth::Voice& v) {
      return v.active && v.stage != synth::Stage::Release;
    });
  };
  EXPECT_EQ(held_down(), 32);
  EXPECT_EQ(latencies(rig).size(), 33u);

  rig.block();
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_EQ(held_down(), 0);
  // No voice is held any more, yet 32 are active: the held-back note-offs released the notes
  // instead of cutting them.
  EXPECT_EQ(s.synth.active_voices(), 32u) << "released after sounding for one block";
  EXPECT_TRUE(latencies(rig).empty()) << "held-back note-offs take no sample";
}

TEST(OutputCallback, NoteLatencyRunsFromArrivalToHearing) {
  Rig rig;
  auto port = add_midi_input(rig.state());
  send_midi(port, rig.now - 3ms, {0x90, 60, 100});
  send_midi(port, rig.now + 1ms, {0x90, 62, 100});  // arrival after now counts as zero
  send_midi(port, rig.now, {0x90, 64, 0});          // a note-off takes no sample
  // Latency is the wait before the block plus the 5 ms until it is heard: 3 + 5 = 8 ms for the
  // first note and 0 + 5 = 5 ms for the second.
  rig.block(256, 2, std::nullopt, 5ms);
  const auto samples = latencies(rig);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_NEAR(samples[0], 8.0f, 1e-3f);
  EXPECT_NEAR(samples[1], 5.0f, 1e-3f);
}

TEST(OutputCallback, MidiThroughOffConsumesInputSilently) {
  Rig rig;
  AudioState& s = rig.state();
  auto port = add_midi_input(s);
  rig.push(Command::SetMidiThrough{false});
  send_midi(port, rig.now, {0x90, 60, 100});
  EXPECT_EQ(testing::peak(rig.block()), 0.0f);
  // The events are taken from the ring although nothing plays; left there, they would still be
  // waiting for a later block.
  EXPECT_TRUE(s.midi_inputs[0].events.empty());
  EXPECT_TRUE(latencies(rig).empty());
}

TEST(OutputCallback, AllNotesOffControllerReachesTheLivePluginAndTheSynth) {
  Rig rig;
  AudioState& s = rig.state();
  CountingPlugin::Counts counts;
  auto player = testing::plain_player(1);
  testing::give_plugin(*player, 0, counts);
  player->live_lane = 0;
  rig.install(std::move(player));
  s.synth.note_on(50, 100);
  auto port = add_midi_input(s);
  send_midi(port, rig.now, {0x90, 60, 100});
  // Key 61 was not started in this block, so its note-off is not held back and reaches the plugin
  // in time for the count below.
  send_midi(port, rig.now, {0x80, 61, 64});
  // Controller 123 is all notes off in MIDI. It is sent on another channel than the note, and
  // still has to reach both the plugin and the synth.
  send_midi(port, rig.now, {0xB3, 123, 0});
  rig.block();
  EXPECT_EQ(counts.note_ons, 1);
  EXPECT_EQ(counts.note_offs, 1);
  EXPECT_EQ(counts.all_notes_off, 1);
  EXPECT_EQ(s.synth.active_voices(), 0u) << "the controller also reached the synth";
  EXPECT_EQ(latencies(rig).size(), 1u);
}

TEST(OutputCallback, GmInputPlaysOnThePlayersChannelWithoutProgramChanges) {
  Rig rig;
  AudioState& s = rig.state();
  s.install_font(harmalux::testing::general_midi_bank());
  apply_command(s, Command{Command::UseGm{128, 3}});
  auto port = add_midi_input(s);
  send_midi(port, rig.now, {0x95, 36, 100});  // channel 5 is ignored
  send_midi(port, rig.now, {0x90, 38, 100});
  send_midi(port, rig.now, {0xC0, 40});        // dropped
  send_midi(port, rig.now, {0x90, 0, 100});
  send_midi(port, rig.now, {0x90});            // too short: dropped, or it would end key 0
  send_midi(port, rig.now + 0ms, {0x80, 38});  // two bytes
  rig.block();
  EXPECT_EQ(testing::gm_program(*s.gm, 9), 3);
  // held has one bit per key in two 64-bit words, so keys 0, 36 and 38 are bits of the first word.
  // Key 0 is held but starts no voice in this bank, so it is absent from the playing notes.
  EXPECT_EQ(s.gm->held[0], (std::uint64_t{1} << 0) | (std::uint64_t{1} << 36) | (std::uint64_t{1} << 38));
  EXPECT_EQ(testing::playing_notes(*s.gm), (testing::PlayingNotes{{9, 36}, {9, 38}}));
  // Key 38 began in this block, so its two-byte note-off waits and ends the note in the next
  // block.
  EXPECT_EQ(s.pending_count, 1u);
  rig.block();
  EXPECT_EQ(s.gm->held[0], (std::uint64_t{1} << 0) | (std::uint64_t{1} << 36));
  EXPECT_EQ(testing::playing_notes(*s.gm), (testing::PlayingNotes{{9, 36}}));
  // Controller 120 is all sound off in MIDI: held keys are forgotten and the voices end at once,
  // without a release.
  send_midi(port, rig.now, {0xB0, 120, 0});
  rig.block();
  EXPECT_EQ(s.gm->held, (std::array<std::uint64_t, 2>{}));
  EXPECT_TRUE(s.gm->synthesizer->voices().get_active_voices().empty());
}

TEST(OutputCallback, LiveSoundFollowsTheChannelLayout) {
  constexpr std::size_t FRAMES = 300;
  // What a player of its own plays for the same note, at the synth's volume.
  auto reference = synth::GmPlayer::create(harmalux::testing::general_midi_bank(), Rig::RATE);
  ASSERT_TRUE(reference);
  reference->synthesizer->process_midi_message(0, 0xC0, 0, 0);
  reference->synthesizer->note_on(0, 60, 100);
  // render_add mixes into what is already there, so the buffer has to start at zero.
  std::vector<float> stereo(2 * FRAMES, 0.0f);
  reference->render_add(stereo, 2, 0.8f);
  // Guards the comparison below, which silence on both sides would also pass.
  ASSERT_GT(testing::peak(stereo), 0.01f);

  for (std::uint16_t channels : {1, 2, 4}) {
    Rig rig;
    AudioState& s = rig.state();
    s.install_font(harmalux::testing::general_midi_bank());
    apply_command(s, Command{Command::UseGm{0, 0}});
    apply_command(s, Command{Command::NoteOn{60, 100}});
    const auto& out = rig.block(FRAMES, channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t frame = i / channels;
      const std::size_t channel = i % channels;
      const float left = stereo[2 * frame];
      const float right = stereo[2 * frame + 1];
      // Mono gets the mean of left and right; with more channels the first two carry them and the
      // rest stay silent. With 4 channels, sample 6 is frame 1, channel 2, so 0 is expected.
      const float expected = channels == 1 ? (left + right) * 0.5f : channel == 0 ? left : channel == 1 ? right : 0.0f;
      ASSERT_FLOAT_EQ(out[i], expected) << channels << " channels, sample " << i;
    }
  }
}

TEST(OutputCallback, LongBlocksAdvanceThePositionWithOrWithoutAPlayer) {
  for (bool with_player : {false, true}) {
    Rig rig;
    if (with_player) rig.install(testing::plain_player(1));
    rig.push(Command::Play{2.0});
    rig.block(10000);
    // 10000 frames at 48000 Hz add 0.2083 seconds, so the position reaches 2.2083. After Stop a
    // block of the same length must leave it there.
    EXPECT_DOUBLE_EQ(rig.state().position, 2.0 + 10000.0 / Rig::RATE);
    EXPECT_DOUBLE_EQ(rig.last_block_report()->position, rig.state().position);
    rig.push(Command::Stop{});
    rig.block(10000);
    EXPECT_DOUBLE_EQ(rig.state().position, 2.0 + 10000.0 / Rig::RATE);
  }
}

TEST(OutputCallback, MonitorIsDrainedButNotHeardWithoutAPlayer) {
  Rig rig;
  AudioState& s = rig.state();
  auto ring = harmalux::make_spsc_ring<float>(8192);
  std::vector<float> input(4000, 0.5f);
  ring.producer.push_slice(input);
  s.monitor = ring.consumer;
  EXPECT_EQ(testing::peak(rig.block(256)), 0.0f);
  // 4000 samples are 2000 stereo frames. The backlog is cut to 1024 frames, 2048 samples, and the
  // block takes 256 frames, 512 samples, which leaves 1536.
  EXPECT_EQ(ring.consumer.size(), 2048u - 512u) << "the backlog beyond 1024 frames goes, then one block";
}

TEST(OutputCallback, LiveSoundGoesThroughTheLiveLane) {
  Rig rig;
  AudioState& s = rig.state();
  auto player = testing::plain_player(1);
  player->live_lane = 0;
  player->lanes[0].mute = true;
  rig.install(std::move(player));
  // The note goes straight into the synth, so the lane is the one thing that can silence it; sound
  // that went round the lane would show in the peak.
  s.synth.note_on(60, 100);
  EXPECT_EQ(testing::peak(rig.block()), 0.0f) << "a muted live lane silences the live synth";
}

TEST(OutputCallback, PlayerArrivingWhilePlayingStartsAtThePosition) {
  Rig rig;
  CountingPlugin::Counts counts;
  auto player = testing::plain_player(2);
  testing::give_plugin(*player, 1, counts);
  player->lanes[1].events = {{1.0, 60, 100}, {2.0, 60, 0}, {3.0, 62, 100}, {4.0, 62, 0}};
  const project::ProjectPlayer* arriving = player.get();
  rig.install(testing::plain_player(1));
  rig.push(Command::Play{2.5});
  rig.block();
  rig.install(std::move(player));
  rig.block();
  ASSERT_EQ(rig.state().player.get(), arriving);
  EXPECT_EQ(counts.all_notes_off, 1);
  // Playback is just past 2.5, so the events at 1.0 and 2.0 are behind it and the cursor points at
  // the third, at 3.0.
  EXPECT_EQ(rig.state().player->lanes[1].event_cursor, 2u);
  EXPECT_EQ(rig.state().player->lanes[0].event_cursor, 0u) << "a lane without instrument is left alone";
  auto retired = rig.retired.consumer.try_pop();
  ASSERT_TRUE(retired);
  EXPECT_TRUE(std::holds_alternative<project::Retired::Player>(retired->kind));
}

TEST(OutputCallback, ReplacedNotesAlwaysLeaveThroughTheRetiredRing) {
  struct Case {
    bool player;
    std::size_t lane;
    std::size_t retired_events;  // the lane's old list, or the new list itself
  };
  // A list that finds its lane sends back the one event it replaced. Lane 1 does not exist in a
  // player with one lane, and in the last case there is no player, so the new list of three comes
  // back itself.
  for (const Case& c : {Case{true, 0, 1}, Case{true, 1, 3}, Case{false, 0, 3}}) {
    Rig rig;
    if (c.player) {
      auto player = testing::plain_player(1);
      player->lanes[0].events = {{0.5, 60, 100}};
      rig.install(std::move(player));
    }
    project::NoteEvents events{{1.0, 60, 100}, {2.0, 60, 0}, {3.0, 61, 100}};
    ASSERT_TRUE(rig.updates.producer.push(
        project::ProjectUpdate{project::ProjectUpdate::Notes{c.lane, std::move(events)}}));
    rig.state().position = 2.0;
    rig.block();
    auto retired = rig.retired.consumer.try_pop();
    ASSERT_TRUE(retired) << c.lane;
    EXPECT_EQ(std::get<project::Retired::Notes>(retired->kind).events.size(), c.retired_events);
    if (c.player && c.lane == 0) {
      // The position is 2.0: the event at 1.0 is skipped, but the one at exactly 2.0 is still to
      // be played, so the cursor is 1 and not 2.
      EXPECT_EQ(rig.state().player->lanes[0].event_cursor, 1u) << "events before the position are skipped";
    }
  }
}

TEST(OutputCallback, ReportsTheBlockAndPublishesTheHeardClock) {
  Rig rig;
  rig.push(Command::NoteOn{60, 100});
  rig.push(Command::NoteOn{64, 100});
  rig.push(Command::Play{1.0});
  // Kept because the rig's clock moves on with the block, while the heard clock is checked against
  // the block's start.
  const harmalux::Instant start = rig.now;
  rig.block(480, 2, std::nullopt, 20ms);
  const auto report = rig.last_block_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->voices, 2);
  EXPECT_TRUE(report->playing);
  EXPECT_FALSE(report->late);
  EXPECT_NEAR(report->output_latency_ms, 20.0f, 1e-3f);
  // The report gives the position at the end of the block: 480 frames at 48000 Hz are 0.01 seconds
  // after 1.0.
  EXPECT_DOUBLE_EQ(report->position, 1.01);
  const auto heard = rig.state().heard->project_time_at(start + 20ms);
  ASSERT_TRUE(heard);
  EXPECT_DOUBLE_EQ(*heard, 1.0) << "the block's first frame is heard after the output latency";
}

TEST(OutputCallback, ErrorCallbackMarksTheOutputLost) {
  OUTPUT_LOST.store(false);
  ::testing::internal::CaptureStderr();
  output_error("Entity killed");
  EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[audio] Entity killed\n");
  // The flag is global, so it is read and cleared in one step, to leave nothing behind for other
  // tests.
  EXPECT_TRUE(OUTPUT_LOST.exchange(false));
}

TEST(OutputCallback, MarksItsThreadAndFlushesDenormalsThere) {
  Rig rig;
  bool marked = false;
  unsigned mode = 0;
  // The mark and the floating-point mode belong to a thread, so a new thread starts without them,
  // and both are read there before it ends.
  std::thread device([&] {
    std::vector<float> buffer(512);
    render(*rig.audio, buffer, {rig.now, rig.now}, 2, Rig::RATE);
    marked = harmalux::is_audio_thread();
    mode = _mm_getcsr();
  });
  device.join();
  EXPECT_TRUE(marked);
  // 0x8000 flushes denormal results to zero and 0x0040 treats denormal inputs as zero. The mask
  // leaves out the other bits of the register.
  EXPECT_EQ(mode & 0x8040u, 0x8040u);
}


namespace level_cases {

// One lane that sends to one bus, so a single live note passes through the gain, the send and the
// return under test.
project::ProjectSpec mixed(float gain, float send, float return_level) {
  project::ProjectSpec spec;
  project::LaneSpec lane;
  lane.id = "a";
  lane.gain = gain;
  lane.sends = {{"b", send}};
  spec.lanes.push_back(std::move(lane));
  project::BusSpec bus;
  bus.id = "b";
  bus.return_level = return_level;
  spec.buses.push_back(std::move(bus));
  return spec;
}

std::unique_ptr<project::ProjectPlayer> built(const project::ProjectSpec& spec) {
  // Static, so the empty library outlives the players built from it.
  static const media::MediaLibrary media;
  project::Routing routing;
  // Sends live notes through lane a; without this the lane's levels would not touch the note that
  // the test listens to.
  routing.live_lane = "a";
  return std::make_unique<project::ProjectPlayer>(project::ProjectPlayer::build(spec, media, nullptr, Rig::RATE, routing));
}

bool all_finite(const std::vector<float>& samples) {
  return std::ranges::all_of(samples, [](float s) { return std::isfinite(s); });
}

}  // namespace level_cases

// A level that is no number counts as 0 wherever it is applied, in a mix command or in a build of
// the project a mix stored it in: the output never carries NaN, and sounds again once a number
// follows.
TEST(OutputCallback, LevelsThatAreNoNumbersCountAsZero) {
  using level_cases::all_finite;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bad commands are empty where the bad level is already in the spec, so those cases test the
  // build and not a command.
  struct Case {
    const char* what;
    project::ProjectSpec spec;
    std::vector<Command> bad;
    std::vector<Command> good;
  };
  const std::vector<Case> cases{
      {"lane gain", level_cases::mixed(1, 0.5f, 1), {{Command::SetLaneMix{0, inf, 0, false, false}}},
       {{Command::SetLaneMix{0, 1, 0, false, false}}}},
      {"lane gain NaN", level_cases::mixed(1, 0.5f, 1), {{Command::SetLaneMix{0, nan, 0, false, false}}},
       {{Command::SetLaneMix{0, 1, 0, false, false}}}},
      {"send", level_cases::mixed(1, 0.5f, 1), {{Command::SetLaneSend{0, 0, inf}}}, {{Command::SetLaneSend{0, 0, 0.5f}}}},
      {"bus return", level_cases::mixed(1, 0.5f, 1), {{Command::SetBusReturn{0, inf}}}, {{Command::SetBusReturn{0, 1}}}},
      {"master", level_cases::mixed(1, 0.5f, 1), {{Command::SetMasterLevel{inf}}}, {{Command::SetMasterLevel{1}}}},
      {"built gain", level_cases::mixed(inf, 0.5f, 1), {}, {{Command::SetLaneMix{0, 1, 0, false, false}}}},
      {"built send and return", level_cases::mixed(1, inf, -inf), {}, {{Command::SetBusReturn{0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case, so that nothing a bad level left behind can reach the next one.
    Rig rig;
    rig.install(level_cases::built(c.spec));
    rig.push(Command::NoteOn{60, 100});
    for (Command command : c.bad) ASSERT_TRUE(rig.commands.producer.push(command));
    // Eight blocks and not one, so that a NaN that only shows up later, or stays in a running
    // value, is caught too.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(all_finite(rig.block())) << "block " << i;
    for (Command command : c.good) ASSERT_TRUE(rig.commands.producer.push(command));
    float heard = 0;
    for (int i = 0; i < 8; ++i) {
      const auto& out = rig.block();
      ASSERT_TRUE(all_finite(out)) << "block " << i << " after a number";
      // Keeps the loudest of the eight blocks, so the sound may take a few blocks to return.
      heard = std::fmax(heard, testing::peak(out));
    }
    EXPECT_GT(heard, 0.001f);
  }
}

}  // namespace
}  // namespace native_engine::audio
