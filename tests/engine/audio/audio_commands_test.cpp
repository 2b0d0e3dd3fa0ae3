/*
 * Tests how commands change the audio state and what the audio block then reports or plays. Some
 * tests apply a command straight to the state; others push it through the rig's queue, where it
 * takes effect when a block is run. Notes can go to the built-in synth, the General MIDI player or
 * a plugin on the live lane, and many checks make sure that just the right one responds. The last
 * tests cover installing a SoundFont, including one that cannot play.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio_rig.h"
#include "engine/audio/command_dispatch.h"
#include "tests/support/engine_lines.h"

namespace native_engine::audio {
namespace {

using synth::Command;
using testing::CountingPlugin;
using testing::Rig;

// Skips the queue, so the change is visible at once without running a block.
void apply(AudioState& s, auto kind) { apply_command(s, Command{kind}); }

// Counts the built-in synth alone; General MIDI voices are checked separately through the player's
// own synthesizer.
std::size_t sounding_synth_voices(const AudioState& s) { return s.synth.active_voices(); }

// Bank 128 selects channel 9, the drum channel of General MIDI, while bank 0 stays on channel 0.
// Program 200 exceeds the MIDI range and becomes 127. The note played before the switch is there
// to show that the synth is silenced.
TEST(AudioCommands, UseGmPicksChannelAndClampsProgram) {
  struct Case {
    std::uint16_t bank;
    std::uint8_t program;
    std::uint32_t channel;
    int selected;
  };
  for (const Case& c : {Case{128, 200, 9, 127}, Case{0, 5, 0, 5}}) {
    Rig rig;
    AudioState& s = rig.state();
    s.install_font(harmalux::testing::general_midi_bank());
    apply(s, Command::NoteOn{60, 100});
    apply(s, Command::UseGm{c.bank, c.program});
    ASSERT_TRUE(s.gm);
    EXPECT_TRUE(s.gm_on);
    EXPECT_EQ(sounding_synth_voices(s), 0u) << "switching silences the synth";
    EXPECT_EQ(s.gm->channel, c.channel);
    EXPECT_EQ(testing::gm_program(*s.gm, c.channel), c.selected);
  }
}

TEST(AudioCommands, GmWithoutSoundFontIsSilentUntilThePresetReturns) {
  Rig rig;
  // Choosing GM holds even with no font to play it, so the next note is silent rather than falling
  // back to the synth.
  apply(rig.state(), Command::UseGm{0, 0});
  rig.push(Command::NoteOn{60, 100});
  EXPECT_EQ(testing::peak(rig.block()), 0.0f);
  EXPECT_EQ(rig.last_block_report()->voices, 0);

  rig.push(Command::SetPreset{0});
  rig.push(Command::NoteOn{60, 100});
  EXPECT_GT(testing::peak(rig.block()), 0.0f);
  EXPECT_EQ(rig.last_block_report()->voices, 1);
  EXPECT_FALSE(rig.state().gm_on);
}

TEST(AudioCommands, GmNotesKeepTheHeldMaskAndCountAsVoices) {
  Rig rig;
  AudioState& s = rig.state();
  s.install_font(harmalux::testing::general_midi_bank());
  apply(s, Command::UseGm{0, 0});
  for (std::uint8_t note : {1, 64, 127}) apply(s, Command::NoteOn{note, 90});
  apply(s, Command::NoteOff{64});
  // The mask is two 64-bit words, with note n at bit n % 64 of word n / 64. Note 1 is bit 1 of the
  // first word and 127 is bit 63 of the second; 64 was bit 0 of the second and its release cleared
  // it.
  EXPECT_EQ(s.gm->held[0], std::uint64_t{1} << 1);
  EXPECT_EQ(s.gm->held[1], std::uint64_t{1} << 63);
  // The bank's piano has no sample as high as key 127.
  EXPECT_EQ(testing::playing_notes(*s.gm), (testing::PlayingNotes{{0, 1}}));
  rig.block();
  // The report counts held keys, not sounding voices: key 127 plays nothing here and still counts,
  // giving two with note 1.
  EXPECT_EQ(rig.last_block_report()->voices, 2);

  // Even an index that selects no preset leaves GM, clears the held notes and stops their voices.
  apply(s, Command::SetPreset{9});
  EXPECT_EQ(s.gm->held, (std::array<std::uint64_t, 2>{}));
  EXPECT_TRUE(s.gm->synthesizer->voices().get_active_voices().empty());
  EXPECT_FALSE(s.gm_on);
  EXPECT_EQ(s.synth.preset(), 0u) << "an index above 5 keeps the preset";
}

// MIDI lets a sender write a release as a note-on with velocity 0. Setting the held bit for it
// would leave a key down that nobody holds, also for note 62, which never began.
TEST(AudioCommands, AGmNoteOnWithVelocityZeroIsANoteOff) {
  Rig rig;
  AudioState& s = rig.state();
  s.install_font(harmalux::testing::general_midi_bank());
  apply(s, Command::UseGm{0, 0});
  apply(s, Command::NoteOn{60, 100});
  apply(s, Command::NoteOn{60, 0});
  apply(s, Command::NoteOn{62, 0});  // never started
  EXPECT_EQ(s.gm->held, (std::array<std::uint64_t, 2>{}));
  rig.block();
  EXPECT_EQ(rig.last_block_report()->voices, 0);
}

TEST(AudioCommands, LevelsAndPositionAreClamped) {
  struct Case {
    float level;
    float master;
  };
  // NaN fails every comparison, so simple bounds checks could let it through into the mix; it has
  // to come out as 0.
  for (const Case& c : {Case{3.5f, 2.0f}, Case{-1.0f, 0.0f}, Case{0.25f, 0.25f},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
    Rig rig;
    apply(rig.state(), Command::SetMasterLevel{c.level});
    EXPECT_EQ(rig.state().master_level, c.master) << c.level;
  }
  Rig rig;
  // A negative start is moved to the beginning, and playback still starts.
  apply(rig.state(), Command::Play{-4.0});
  EXPECT_EQ(rig.state().position, 0.0);
  EXPECT_TRUE(rig.state().playing);
}

TEST(AudioCommands, MixCommandsAddressOnlyWhatExists) {
  Rig rig;
  AudioState& s = rig.state();
  apply(s, Command::SetLaneMix{0, 0.5f, 0.5f, true, true});  // no player: nothing happens
  // Two lanes and two buses, so index 2 is the first that does not exist in either list.
  s.player = testing::plain_player(2, 2);
  project::ProjectPlayer& p = *s.player;

  apply(s, Command::SetLaneSend{1, 0, -0.5f});
  apply(s, Command::SetLaneSend{1, 1, 0.75f});
  apply(s, Command::SetLaneSend{1, 2, 0.9f});
  apply(s, Command::SetLaneSend{2, 0, 0.9f});
  // The negative send became 0, and the sends to bus 2 and lane 2 changed nothing: lane 0 still
  // has its starting values and neither list grew.
  EXPECT_EQ(p.lanes[1].base_sends, (std::vector<float>{0.0f, 0.75f}));
  EXPECT_EQ(p.lanes[0].base_sends, (std::vector<float>{0.5f, 0.5f}));

  apply(s, Command::SetBusReturn{1, -2.0f});
  apply(s, Command::SetBusReturn{2, 0.3f});
  EXPECT_EQ(p.buses[1].return_level, 0.0f);
  EXPECT_EQ(p.buses[0].return_level, 1.0f);

  apply(s, Command::SetLaneMix{1, 0.5f, -0.25f, true, true});
  apply(s, Command::SetLaneMix{2, 0.1f, 0.1f, false, false});
  EXPECT_EQ(p.lanes[1].gain, 0.5f);
  // Pan is signed, so unlike sends and returns a negative value is kept.
  EXPECT_EQ(p.lanes[1].pan, -0.25f);
  EXPECT_TRUE(p.lanes[1].mute && p.lanes[1].solo);
  EXPECT_EQ(p.lanes[0].gain, 1.0f);
}

TEST(AudioCommands, LiveAndMonitorLanesStayWithinTheLanes) {
  Rig rig;
  AudioState& s = rig.state();
  apply(s, Command::SetLiveLane{1});  // no player: no lasting effect
  s.player = testing::plain_player(2);
  EXPECT_EQ(s.player->live_lane, std::nullopt);
  struct Case {
    std::optional<std::uint16_t> lane;
    std::optional<std::size_t> kept;
  };
  // The cases share one state and build on each other. Lane 2 does not exist, and after lane 1 it
  // must clear the choice rather than leave the old lane in place; the last case clears lane 0 by
  // an explicit empty value.
  for (const Case& c : {Case{1, 1}, Case{2, std::nullopt}, Case{0, 0}, Case{std::nullopt, std::nullopt}}) {
    apply(s, Command::SetLiveLane{c.lane});
    apply(s, Command::SetMonitorLane{c.lane});
    EXPECT_EQ(s.player->live_lane, c.kept);
    EXPECT_EQ(s.player->monitor_lane, c.kept);
  }
}

// A plugin on the live lane comes before both engines, whether or not GM is on. The first note
// arrives in synth mode and the second in GM mode; both reach the plugin, and neither engine
// sounds or marks a key as held.
TEST(AudioCommands, LiveLanePluginTakesTheNotesAlone) {
  Rig rig;
  AudioState& s = rig.state();
  CountingPlugin::Counts counts;
  s.player = testing::plain_player(2);
  testing::give_plugin(*s.player, 1, counts);
  s.install_font(harmalux::testing::general_midi_bank());
  apply(s, Command::SetLiveLane{1});

  apply(s, Command::NoteOn{62, 77});
  apply(s, Command::UseGm{0, 0});
  apply(s, Command::NoteOn{64, 80});
  apply(s, Command::NoteOff{64});
  EXPECT_EQ(counts.note_ons, 2);
  EXPECT_EQ(counts.note_offs, 1);
  EXPECT_EQ(sounding_synth_voices(s), 0u);
  EXPECT_TRUE(s.gm->synthesizer->voices().get_active_voices().empty());
  EXPECT_EQ(s.gm->held, (std::array<std::uint64_t, 2>{}));
}

TEST(AudioCommands, StopKeepsLiveNotesWhileAllNotesOffSilencesEverything) {
  Rig rig;
  AudioState& s = rig.state();
  CountingPlugin::Counts live;
  CountingPlugin::Counts other;
  s.player = testing::plain_player(3);
  testing::give_plugin(*s.player, 0, live);
  testing::give_plugin(*s.player, 2, other);
  s.install_font(harmalux::testing::general_midi_bank());
  apply(s, Command::SetLiveLane{0});
  // Live notes sounding on both engines at once.
  s.synth.note_on(60, 100);
  // The engines are played directly because a NoteOn command would go to the live lane's plugin.
  // That bypasses the held mask, so it is set by hand to match.
  s.gm->synthesizer->note_on(0, 61, 100);
  set_held(s.gm->held, 61, true);

  apply(s, Command::Play{0.0});
  apply(s, Command::Stop{});
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(live.all_notes_off, 2) << "play and stop each silence every lane instrument";
  EXPECT_EQ(other.all_notes_off, 2);
  // Play and stop belong to the project's lanes, so notes the player is holding on the synth and
  // on GM go on sounding.
  EXPECT_EQ(sounding_synth_voices(s), 1u);
  EXPECT_EQ(testing::playing_notes(*s.gm), (testing::PlayingNotes{{0, 61}}));

  // This one acts on the live side: both engines, the held mask and the live lane's plugin, which
  // goes from two calls to three while the other stays at two.
  apply(s, Command::AllNotesOff{});
  EXPECT_EQ(live.all_notes_off, 3);
  EXPECT_EQ(other.all_notes_off, 2) << "only the live lane's plugin";
  EXPECT_EQ(sounding_synth_voices(s), 0u);
  EXPECT_TRUE(s.gm->synthesizer->voices().get_active_voices().empty());
  EXPECT_EQ(s.gm->held, (std::array<std::uint64_t, 2>{}));
}

TEST(AudioCommands, MidiThroughOffSilencesFirst) {
  Rig rig;
  AudioState& s = rig.state();
  apply(s, Command::NoteOn{60, 100});
  apply(s, Command::SetMidiThrough{true});
  // Switching it on leaves the sounding note alone; only the change to off silences it.
  EXPECT_EQ(sounding_synth_voices(s), 1u);
  apply(s, Command::SetMidiThrough{false});
  EXPECT_EQ(sounding_synth_voices(s), 0u);
  EXPECT_FALSE(s.midi_through);
}

// The callback hands a removed player to the retired queue instead of destroying it there, since
// freeing memory can stall audio. The raw pointer shows that the very same object comes out.
TEST(AudioCommands, ClearProjectRetiresThePlayer) {
  Rig rig;
  AudioState& s = rig.state();
  s.player = testing::plain_player(1);
  const project::ProjectPlayer* installed = s.player.get();
  apply(s, Command::Play{1.0});
  rig.clear();
  rig.block();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.player, nullptr);
  auto retired = rig.retired.consumer.try_pop();
  ASSERT_TRUE(retired);
  EXPECT_EQ(std::get<project::Retired::Player>(retired->kind).player.get(), installed);
  // With no player left, a second clear must not put an empty entry in the queue.
  rig.clear();
  rig.block();
  EXPECT_FALSE(rig.retired.consumer.try_pop());
}

// A clear and a new player reach the callback in the order they were sent, both within one block.
TEST(AudioCommands, AClearAndANewPlayerTakeEffectInTheirOrder) {
  for (const bool clear_first : {true, false}) {
    SCOPED_TRACE(clear_first ? "clear, then a player" : "a player, then clear");
    Rig rig;
    rig.install(testing::plain_player(1));
    rig.block();
    auto arriving = testing::plain_player(2);
    // Taken before the move, since the unique pointer no longer holds the player afterwards.
    const project::ProjectPlayer* fresh = arriving.get();
    if (clear_first) rig.clear();
    rig.install(std::move(arriving));
    if (!clear_first) rig.clear();
    rig.block();
    EXPECT_EQ(rig.state().player.get(), clear_first ? fresh : nullptr);
  }
}

// Commands that address lanes by position name the player they were meant for: one that arrives
// with a newer player (built with its value already, in another lane order) is dropped.
TEST(AudioCommands, PositionCommandsReachOnlyThePlayerTheyWereMeantFor) {
  Rig rig;
  auto first = testing::plain_player(2, 1);
  first->build_id = 1;
  rig.install(std::move(first));
  rig.block();
  auto second = testing::plain_player(2, 1);
  second->build_id = 2;
  // The last value in each of these commands is the build id it was meant for. They carry 1, and
  // by the end of the block the installed player is build 2.
  rig.push(Command::SetLaneMix{0, 0.5f, 0, true, false, 1});
  rig.push(Command::SetLaneSend{0, 0, 0.25f, 1});
  rig.push(Command::SetBusReturn{0, 0.25f, 1});
  rig.push(Command::SetLiveLane{1, 1});
  rig.install(std::move(second));
  rig.block();
  project::ProjectPlayer& installed = *rig.state().player;
  ASSERT_EQ(installed.build_id, 2u);
  EXPECT_FALSE(installed.lanes[0].mute);
  EXPECT_EQ(installed.lanes[0].base_sends[0], 0.5f);
  EXPECT_NE(installed.buses[0].return_level, 0.25f);
  EXPECT_FALSE(installed.live_lane);
  // The same mix command with the current id does take effect, which shows that the id decided the
  // outcome above and not the command's other values.
  rig.push(Command::SetLaneMix{0, 0.5f, 0, true, false, 2});
  rig.block();
  EXPECT_TRUE(rig.state().player->lanes[0].mute);
}

TEST(AudioCommands, RetuneWritesTheAddressedInsertOnly) {
  Rig rig;
  AudioState& s = rig.state();
  s.player = testing::plain_player(1, 1);
  effects::InsertSpec spec;
  spec.type = "gain";
  spec.enabled = true;
  // Lane, bus and master each get an identical insert, so a retune that lands on the wrong strip
  // shows up as a difference.
  for (auto* strip : {&s.player->lanes[0].strip, &s.player->buses[0].strip, &s.player->master}) {
    strip->effects.push_back(effects::Insert::build(spec, Rig::RATE));
  }
  Command::RetuneInsert retune;
  retune.params = {3.0f, 0, 0, 0, 0, 0};
  retune.bands[0].frequency = 500.0f;
  retune.band_count = 1;
  retune.enabled = false;

  // Lane 1 does not exist, so of these three targets just the bus and the master may change. The
  // command's insert index is still at its default here, which reaches the first insert.
  for (synth::InsertTarget target : {synth::InsertTarget{synth::InsertTarget::Bus{0}},
                                     synth::InsertTarget{synth::InsertTarget::Lane{1}},
                                     synth::InsertTarget{synth::InsertTarget::Master{}}}) {
    retune.target = target;
    apply(s, retune);
  }
  retune.target = {synth::InsertTarget::Lane{0}};
  // Lane 0 exists but has a single insert, so index 1 must be ignored. Together with the missing
  // lane above, this is why lane 0's insert has to remain enabled.
  retune.insert = 1;
  apply(s, retune);

  const effects::Insert& lane = s.player->lanes[0].strip.effects[0];
  EXPECT_TRUE(lane.enabled);
  for (const effects::Insert* changed : {&s.player->buses[0].strip.effects[0], &s.player->master.effects[0]}) {
    EXPECT_FALSE(changed->enabled);
    EXPECT_EQ(changed->params[0], 3.0f);
    // The smoother's target has to move with the parameter, or the sound would keep heading for
    // the old value.
    EXPECT_EQ(changed->smoothers[0].target, 3.0f);
    EXPECT_EQ(changed->bands.count, 1u);
    EXPECT_EQ(changed->bands.bands[0].frequency, 500.0f);
  }
}

TEST(AudioState, FontThatDoesNotPlayLeavesNoPlayerButIsKept) {
  Rig rig;
  AudioState& s = rig.state();
  s.install_font(harmalux::testing::general_midi_bank());
  ASSERT_TRUE(s.gm);
  // The bank parses, but no synthesizer plays at a rate this low.
  s.sample_rate = 8000;
  // A copy gives the font its own address, so the pointer checks below can tell it from the bank
  // installed first.
  const auto unplayable = std::make_shared<const timbrel::SoundFont>(*harmalux::testing::general_midi_bank());
  ::testing::internal::CaptureStderr();
  s.install_font(unplayable);
  EXPECT_EQ(harmalux::testing::captured_engine_errors(),
            "[gm] The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 8000\n");
  // The player of the earlier font must go as well; keeping it would leave the old sounds playing
  // while the state names the new font.
  EXPECT_FALSE(s.gm);
  EXPECT_EQ(s.font, unplayable);
  EXPECT_EQ(s.source->get().font, unplayable);
  // The shared source keeps its own rate, untouched by the change to the state's rate above.
  EXPECT_EQ(s.source->get().sample_rate, 48000u);
}

// The program is chosen before any font exists, so the state has to remember it. Installing the
// font builds the player and applies the choice: bank 128 gives channel 9, with program 33
// selected there.
TEST(AudioState, RebuildRestoresTheLiveProgram) {
  Rig rig;
  AudioState& s = rig.state();
  apply(s, Command::UseGm{128, 33});
  s.install_font(harmalux::testing::general_midi_bank());
  ASSERT_TRUE(s.gm);
  EXPECT_EQ(s.gm->channel, 9u);
  EXPECT_EQ(testing::gm_program(*s.gm, 9), 33);
}

}  // namespace
}  // namespace native_engine::audio
