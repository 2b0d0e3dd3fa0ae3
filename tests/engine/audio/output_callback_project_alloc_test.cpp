// A real project player (General MIDI lane included) driven by the clocked fake device: the output and input callbacks run on
// the test thread, which is marked as the audio thread, while the test plays with everything the
// callback serves. Not one allocation or free on the way, and the project is heard.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "general_midi_bank.h"
#include "audio_rig.h"
#include "engine/input/input_stream.h"
#include "engine/input/input_taps.h"
#include "engine/effects/insert_catalog.h"
#include "engine/project/project_player.h"
#include "platform/audio/fake_host.h"
#include "tests/engine/project/project_player_listen.h"

namespace native_engine::audio {
namespace {

using synth::Command;
using synth::InsertTarget;
using testing::Rig;

constexpr std::uint32_t FRAMES = 256;

// Output energy over the blocks heard since the last reset.
struct Listener {
  // Sum of squared samples. Together with the sample count it gives the RMS; assigning {} resets
  // both, so that each part of the test is measured alone.
  double energy = 0;
  std::size_t samples = 0;

  // Gives 0 before a block has been heard, instead of dividing by zero. The count is of
  // interleaved samples, so one stereo frame adds two.
  float rms() const { return samples ? static_cast<float>(std::sqrt(energy / static_cast<double>(samples))) : 0.0f; }
};

// Both players of the test come from the same fixture and differ in their routing alone, so lane
// numbers mean the same before and after the swap.
std::unique_ptr<project::ProjectPlayer> full_player(const media::MediaLibrary& media, const project::Routing& routing) {
  return std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(project_listen::read_fixture("full.json"), media,
                                    harmalux::testing::general_midi_bank(), Rig::RATE, routing));
}

// Commands address an effect by its place in the strip, so the id is looked up once here, before
// the audio scope. EXPECT is used because ASSERT needs a function that returns void.
std::uint16_t effect_index(const project::Strip& strip, const std::string& id) {
  const auto found = std::ranges::find(strip.effects, id, &effects::Insert::id);
  EXPECT_NE(found, strip.effects.end()) << id;
  return static_cast<std::uint16_t>(found - strip.effects.begin());
}

// Builds the map and normalises the parameters ahead of time; the busy loop then pushes finished
// commands. Bands are not filled in here, which is why the equaliser retune is put together by
// hand.
Command::RetuneInsert retune(InsertTarget target, std::uint16_t insert, const std::string& type,
                             const std::map<std::string, float>& params) {
  Command::RetuneInsert r;
  r.target = target;
  r.insert = insert;
  r.params = effects::normalise(type, params);
  return r;
}

TEST(OutputCallbackProjectHeap, RealProjectOnTheFakeDeviceTouchesNoHeap) {
  constexpr int BUSY_BLOCKS = 3000;
  Rig rig;
  media::MediaLibrary media;
  project_listen::add_test_clips(media);

  auto first = full_player(media, {"lead", "voice"});
  auto second = full_player(media, {});
  // The test addresses lanes by number, so the shape of the fixture is checked first: four lanes,
  // clips on lane 2 and an instrument on lane 1.
  ASSERT_EQ(first->lanes.size(), 4u);
  ASSERT_EQ(first->lanes[2].clips.size(), 2u);
  ASSERT_FALSE(first->lanes[1].instrument.is_none());
  // Kept for comparison after the unique_ptr has been moved away; moving the owner leaves the
  // player at the same address.
  const project::ProjectPlayer* second_at = second.get();

  // Retunes of lane, bus and master effects, prepared here since their parameters come from maps.
  const auto& lead = first->lanes[0].strip;
  // Starts from the parameters and bands the effect has now and changes one thing, the gain of the
  // first band, so the command carries a complete setting.
  Command::RetuneInsert eq_retune{};
  eq_retune.target.kind = InsertTarget::Lane{0};
  eq_retune.insert = effect_index(lead, "eq");
  eq_retune.params = lead.effects[eq_retune.insert].params;
  eq_retune.bands = lead.effects[eq_retune.insert].bands.bands;
  eq_retune.band_count = static_cast<std::uint8_t>(lead.effects[eq_retune.insert].bands.count);
  eq_retune.bands[0].gain = -6;
  std::vector<Command::RetuneInsert> retunes{
      eq_retune,
      retune({InsertTarget::Lane{0}}, effect_index(lead, "comp"), "compressor", {{"thresholdDb", -30}, {"ratio", 8}}),
      retune({InsertTarget::Lane{0}}, effect_index(lead, "chorus"), "chorus", {{"mix", 0.8f}}),
      retune({InsertTarget::Bus{1}}, effect_index(first->buses[1].strip, "delay"), "delay", {{"timeMs", 120}}),
      retune({InsertTarget::Master{}}, effect_index(first->master, "limit"), "limiter", {{"ceilingDb", -6}}),
  };

  std::vector<project::NoteEvents> note_lists;
  // Six lists go out at blocks 100, 350, 600, 850, 1100 and 1350, all before the player is swapped
  // at block 1500. They leave from the back, so key 65 comes first and key 60 last.
  for (int i = 0; i < 6; ++i) {
    note_lists.push_back({{0.1, static_cast<std::uint8_t>(60 + i), 100}, {0.6, static_cast<std::uint8_t>(60 + i), 0}});
  }

  platform::FakeAudioHost host;
  host.add_device({{"Speakers", "spk", true, false}, {2, Rig::RATE, std::nullopt}});
  host.add_device({{"Mic", "mic", false, true}, {2, Rig::RATE, std::nullopt}});
  host.set_default_output("spk");
  host.set_default_input("mic");

  Listener heard;
  // The callback holds references to the rig and the listener, which are declared earlier and so
  // outlive the stream.
  auto output = host.open_output(
      host.default_output(), {2, Rig::RATE, FRAMES},
      [&rig, &heard](std::span<float> buffer, const platform::OutputTimestamps& at) {
        render(*rig.audio, buffer, {at.callback, at.playback}, 2, Rig::RATE);
        for (float sample : buffer) heard.energy += static_cast<double>(sample) * sample;
        heard.samples += buffer.size();
      },
      [](const std::string& text) { ADD_FAILURE() << text; });
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE((*output)->start());

  auto midi = harmalux::make_spsc_ring<midi::MidiEvent>(midi::MidiInputQueue::CAPACITY);
  auto tapped = input::taps(std::make_shared<std::atomic<bool>>(false), std::make_shared<input::PeakCell>(0u),
                            std::make_shared<input::PeakCell>(0u));
  {
    // The output has started, so the state is changed under its mutex. The lock must be gone
    // before the host advances: a block that finds it held is silent and not counted.
    const std::scoped_lock lock(rig.audio->mutex);
    rig.state().install_font(harmalux::testing::general_midi_bank());
    rig.state().midi_inputs.push_back({"keys", std::move(midi.consumer)});
  }

  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  // Takes the counts while a scope is still open and adds them up over both scopes. The setup
  // between the two scopes may allocate without being counted.
  auto count = [&](const harmalux::testing::AudioThreadScope& scope) {
    allocations += scope.counted().allocations;
    frees += scope.counted().frees;
  };

  // The project alone, from its start: it must be heard.
  rig.install(std::move(first));
  rig.push(Command::Play{0.0});
  {
    harmalux::testing::AudioThreadScope scope;
    host.advance(375);  // two seconds
    count(scope);
  }
  EXPECT_GT(heard.rms(), 0.02f);

  // Now the monitored input, live notes, MIDI input, transport, note lists, retunes and a new player.
  std::vector<float> signal(2 * 4800);
  // 4800 frames at 48000 Hz are 0.1 seconds, ten whole periods of 100 Hz, so the end of the signal
  // meets its start without a jump. i / 2 gives both channels of a frame the same value.
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 100.0 * static_cast<double>(i / 2) / Rig::RATE));
  }
  host.set_input_signal(std::move(signal));
  auto input = input::open(host, std::nullopt, FRAMES, std::move(tapped.taps));
  ASSERT_TRUE(input) << input.error();
  {
    const std::scoped_lock lock(rig.audio->mutex);
    rig.state().monitor = std::move(tapped.monitor);
  }
  // Forgets the first two seconds, so the level checked at the end comes from the busy blocks
  // alone.
  heard = {};
  {
    harmalux::testing::AudioThreadScope scope;
    for (int block = 0; block < BUSY_BLOCKS; ++block) {
      const auto key = static_cast<std::uint8_t>(40 + block % 40);
      rig.push(Command::NoteOn{key, 100});
      rig.push(Command::NoteOff{static_cast<std::uint8_t>(key - 5)});
      if (block % 600 == 300) rig.push(Command::SetPreset{static_cast<std::size_t>(block / 600)});
      if (block % 600 == 0) rig.push(Command::UseGm{static_cast<std::uint16_t>(block % 1200 ? 128 : 0), 5});

      // The note-on and its note-off arrive in the same block, so the note-off is held back to the
      // next block; this keeps that path busy throughout.
      const harmalux::Instant now = harmalux::MonoClock::now();
      (void)midi.producer.push({now, {0x90, static_cast<std::uint8_t>(key + 12), 90}, 3});
      (void)midi.producer.push({now, {0x80, static_cast<std::uint8_t>(key + 12), 0}, 3});
      (void)midi.producer.push({now, {0xE0, 0, static_cast<std::uint8_t>(block % 128)}, 3});

      // Playback stops for the last 50 of each 400 blocks, and then starts from 0, 0.25, 0.5 or
      // 0.75 in turn: block 800 gives 0.25 * 2 = 0.5.
      if (block % 400 == 350) rig.push(Command::Stop{});
      if (block % 400 == 0) rig.push(Command::Play{0.25 * (block / 400 % 4)});
      // Goes round the five retunes: block 25 sends the first, block 75 the second, and block 275
      // the first again.
      if (block % 50 == 25) rig.push(retunes[static_cast<std::size_t>(block / 50) % retunes.size()]);
      if (block % 7 == 0) rig.push(Command::SetLaneMix{2, 0.7f, 0.1f * (block % 5), false, block % 21 == 0});
      if (block % 250 == 100 && !note_lists.empty()) {
        EXPECT_TRUE(rig.updates.producer.push(
            project::ProjectUpdate{project::ProjectUpdate::Notes{0, std::move(note_lists.back())}}));
        note_lists.pop_back();
      }
      // The second player was built with empty routing, so its live and monitor lanes are set by
      // command. The check for live lane 3 after the loop shows that the setting reached the new
      // player and not the old one.
      if (block == BUSY_BLOCKS / 2) {
        rig.install(std::move(second));
        rig.push(Command::SetLiveLane{3});
        rig.push(Command::SetMonitorLane{2});
      }
      host.advance(1);
    }
    count(scope);
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_GT(heard.rms(), 0.02f);
  // One NaN or infinite sample would make the sum non-finite for good, so this single check covers
  // the samples of the whole busy part.
  EXPECT_TRUE(std::isfinite(heard.energy));

  {
    const std::scoped_lock lock(rig.audio->mutex);
    EXPECT_EQ(rig.state().player.get(), second_at);
    EXPECT_EQ(rig.state().player->live_lane, 3u);
    // The first part ran 375 blocks and the second 3000, so the count passes 3000 unless many
    // blocks found the state locked.
    EXPECT_GT(rig.state().callbacks, static_cast<std::uint32_t>(BUSY_BLOCKS));
  }
  // What the callback replaced comes back here, to be freed off the audio thread.
  int players = 0;
  int lists = 0;
  while (auto retired = rig.retired.consumer.try_pop()) {
    ++(std::holds_alternative<project::Retired::Player>(retired->kind) ? players : lists);
  }
  // Only the first player was replaced; the second is still in the state. Each of the six note
  // lists sent one list back.
  EXPECT_EQ(players, 1);
  EXPECT_EQ(lists, 6);
}

}  // namespace
}  // namespace native_engine::audio
