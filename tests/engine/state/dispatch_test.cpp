// Every arm of the dispatcher, seen from outside: commands, host requests, stored state, revision,
// preference files, texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_rig.h"

namespace native_engine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the table below. An empty error means the message must succeed; otherwise the answer
// must carry exactly that text. The commands are compared as text in sending order, and revisions
// is the expected increase, not an absolute value.
struct CommandCase {
  std::string name;
  // A factory instead of a stored message, because table rows must be copyable and the RunJob row
  // builds its message from a unique_ptr, which cannot be copied.
  std::function<Message()> message;
  std::vector<std::string> commands;
  std::uint64_t revisions = 0;
  std::string error;
};

class CommandArms : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandArms, SendTheirCommandsAndCountRevisions) {
  Rig rig;
  const CommandCase& c = GetParam();
  // Taken after the rig is built, so whatever its set-up counts stays out of the difference
  // checked at the end.
  const std::uint64_t before = rig.revision();
  const Answer answer = rig.shared->handle(c.message());
  if (c.error.empty()) {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The flag inside a successful answer asks the caller for a project rebuild. No row of this
    // table may ask for one.
    EXPECT_FALSE(*answer);
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // Checked on the error path too: the UnknownPreset row must leave both the command ring empty
  // and the revision where it was.
  EXPECT_EQ(describe_all(rig.drain_commands()), c.commands);
  EXPECT_EQ(rig.revision() - before, c.revisions);
}

// Out-of-range values are bent into range instead of refused: volume 1.5 becomes 1, note 200
// becomes 127 and velocity 0 becomes 1. NaN needs a rule of its own, since each ordered comparison
// with it is false; it becomes 0. UseGm takes the program first while the text shows the bank
// first, so {200, 1} gives bank 0, program 127, and bank 128 is kept. ThroughUnchanged shows that
// a repeated setting still sends its command but counts no revision.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandArms,
    ::testing::Values(
        CommandCase{"PresetByName", [] { return Message{Message::SetPreset{"pluck"}}; }, {"SetPreset 4"}, 1},
        CommandCase{"UnknownPreset", [] { return Message{Message::SetPreset{"Keys"}}; }, {}, 0, "No preset \"Keys\""},
        CommandCase{"VolumeClamped", [] { return Message{Message::SetVolume{1.5f}}; }, {"SetVolume 1"}, 0},
        CommandCase{"VolumeNaN", [] { return Message{Message::SetVolume{std::nanf("")}}; }, {"SetVolume 0"}, 0},
        CommandCase{"NoteOnLimits", [] { return Message{Message::NoteOn{200, 0}}; }, {"NoteOn 127 1"}, 0},
        CommandCase{"NoteOnLoud", [] { return Message{Message::NoteOn{60, 200}}; }, {"NoteOn 60 127"}, 0},
        CommandCase{"NoteOff", [] { return Message{Message::NoteOff{200}}; }, {"NoteOff 127"}, 0},
        CommandCase{"AllNotesOff", [] { return Message{Message::AllNotesOff{}}; }, {"AllNotesOff"}, 0},
        CommandCase{"ThroughOff", [] { return Message{Message::SetMidiThrough{false}}; }, {"SetMidiThrough false"}, 1},
        CommandCase{"ThroughUnchanged", [] { return Message{Message::SetMidiThrough{true}}; }, {"SetMidiThrough true"}, 0},
        CommandCase{"GmOtherBank", [] { return Message{Message::UseGm{200, 1}}; }, {"UseGm 0 127"}, 1},
        CommandCase{"GmDrums", [] { return Message{Message::UseGm{5, 128}}; }, {"UseGm 128 5"}, 1},
        CommandCase{"PlayFromNegative", [] { return Message{Message::Play{-3}}; }, {"Play 0"}, 0},
        CommandCase{"PlayFrom", [] { return Message{Message::Play{2.5}}; }, {"Play 2.5"}, 0},
        CommandCase{"Stop", [] { return Message{Message::Stop{}}; }, {"Stop"}, 0},
        CommandCase{"VirtualMidi", [] { return Message{Message::SetVirtualMidi{false}}; }, {}, 1},
        CommandCase{"ScanPlugins", [] { return Message{Message::ScanPlugins{}}; }, {}, 1},
        CommandCase{"ClaimMidi", [] { return Message{Message::ClaimMidi{}}; }, {}, 0},
        CommandCase{"FetchTake", [] { return Message{Message::FetchTake{"take-1"}}; }, {}, 0},
        CommandCase{"RunJob", [] { return Message{Message::RunJob{std::make_unique<jobs::JobTicket>()}}; }, {}, 0}),
    [](const auto& info) { return info.param.name; });

// The settings are read back through hello, the message that tells a page the engine's state. Each
// hello is a snapshot, so it is fetched again after every group of changes.
TEST(Dispatch, SettingsReachHello) {
  Rig rig;
  ASSERT_TRUE(rig.shared->handle({Message::SetPreset{"bell"}}));
  ASSERT_TRUE(rig.shared->handle({Message::SetVolume{0.25f}}));
  auto hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_EQ(hello.preset, "bell");
  EXPECT_EQ(hello.volume, 0.25f);
  // Choosing a preset sets two members at once: the preset name and the synth as the instrument
  // being played.
  EXPECT_EQ(hello.instrument, (protocol::InstrumentInfo{protocol::InstrumentInfo::Synth{"bell"}}));

  ASSERT_TRUE(rig.shared->handle({Message::UseGm{12, 128}}));
  ASSERT_TRUE(rig.shared->handle({Message::SetMidiThrough{false}}));
  hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_EQ(hello.instrument, (protocol::InstrumentInfo{protocol::InstrumentInfo::Gm{12, 128}}));
  EXPECT_FALSE(hello.midi_through);
  // Choosing a preset plays the synth again.
  ASSERT_TRUE(rig.shared->handle({Message::SetPreset{"pad"}}));
  hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_EQ(hello.instrument, (protocol::InstrumentInfo{protocol::InstrumentInfo::Synth{"pad"}}));
}

TEST(Dispatch, HelloReportsTheFixedAndAbsentMembers) {
  Rig rig;
  auto hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_EQ(hello.version, "0.1.0");
  EXPECT_FALSE(hello.exclusive_output.has_value());
  EXPECT_FALSE(hello.project.has_value());
  EXPECT_FALSE(hello.input.has_value());
  EXPECT_FALSE(hello.buffer_range.has_value());
  EXPECT_THAT(hello.jobs, ElementsAre("mix", "page-mix", "stems", "render"));
  // Stops the test on a wrong count, because the next check indexes the sixth element.
  ASSERT_EQ(hello.presets.size(), 6u);
  EXPECT_EQ(hello.presets[5], (protocol::PresetInfo{"bell", "Bell"}));
  EXPECT_EQ(hello.sound_font, protocol::SoundFontInfo{});
  EXPECT_EQ(hello.preset, "keys");
  EXPECT_EQ(hello.volume, 0.8f);
  EXPECT_TRUE(hello.midi_through);

  rig.store(project_of(3));
  // Read after the project is stored, so the increase of one belongs to the SoundFont alone.
  const std::uint64_t before = rig.revision();
  rig.shared->set_sound_font({protocol::SoundFontInfo::Failed{"The SoundFont does not load: bad"}});
  EXPECT_EQ(rig.revision(), before + 1);
  hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  // The 3 is the lane count of the project stored above.
  EXPECT_EQ(hello.project, (protocol::ProjectInfo{3, 0}));
  EXPECT_EQ(hello.sound_font, (protocol::SoundFontInfo{protocol::SoundFontInfo::Failed{"The SoundFont does not load: bad"}}));
}

// A note played from a page goes through the same record as any heard note: it becomes the last
// note and raises the count.
TEST(Dispatch, APageNoteIsTheLastNote) {
  Rig rig;
  ASSERT_TRUE(rig.shared->handle({Message::NoteOn{64, 90}}));
  const std::optional<LastNote> note = rig.shared->last_heard_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->note, 64);
  EXPECT_EQ(note->velocity, 90);
  EXPECT_EQ(note->source, "Harmalux");
  EXPECT_EQ(rig.shared->notes_count(), 1u);
}

TEST(Dispatch, AFullCommandRingIsBusy) {
  Rig rig;
  // Nothing drains the ring here, so each Stop keeps its slot and the loop leaves no room for the
  // preset command that follows.
  for (std::size_t i = 0; i < audio::COMMAND_SLOTS; ++i) ASSERT_TRUE(rig.shared->handle({Message::Stop{}}));
  const Answer answer = rig.shared->handle({Message::SetPreset{"bass"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The engine is busy; try again");
  // A command that was refused stores nothing.
  EXPECT_EQ(std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind).preset, "keys");
}

// Routing stores the lane id as given, while the audio side gets an index. "lane-2" resolves to 2,
// but "nowhere" resolves to none and is still remembered in the stored routing.
TEST(Dispatch, LiveAndMonitorLanesKeepUnknownIds) {
  Rig rig;
  rig.store(project_of(3));
  ASSERT_TRUE(rig.shared->handle({Message::SetLiveLane{"lane-2"}}));
  ASSERT_TRUE(rig.shared->handle({Message::SetMonitorLane{"nowhere"}}));
  // An empty id clears the route: the command says none and the stored id goes away, unlike the
  // unknown id above.
  ASSERT_TRUE(rig.shared->handle({Message::SetLiveLane{std::nullopt}}));
  EXPECT_THAT(describe_all(rig.drain_commands()),
              ElementsAre("SetLiveLane 2", "SetMonitorLane none", "SetLiveLane none"));
  const project::Routing routing = rig.probe().routing();
  EXPECT_EQ(routing.monitor_lane, "nowhere");
  EXPECT_FALSE(routing.live_lane);
}

TEST(Dispatch, ClearProjectDropsProjectAndControlsButKeepsRoutingAndStates) {
  Rig rig;
  rig.store(project_of(2));
  rig.probe().add_control("fx", std::make_shared<FakeControl>());
  rig.probe().set_plugin_state("fx", "AAAA");
  rig.probe().set_live_lane("lane-1");
  // Both counters are read after the set-up calls, so the checks below measure ClearProject alone.
  const std::uint64_t generation = rig.probe().generation();
  const std::uint64_t before = rig.revision();

  ASSERT_TRUE(rig.shared->handle({Message::ClearProject{}}));
  EXPECT_FALSE(rig.stored());
  EXPECT_TRUE(rig.probe().controls().empty());
  EXPECT_EQ(rig.probe().plugin_states().at("fx"), "AAAA");
  EXPECT_EQ(rig.probe().routing().live_lane, "lane-1");
  EXPECT_EQ(rig.probe().generation(), generation + 1);
  EXPECT_EQ(rig.revision(), before + 1);
  // The audio side learns of the clearing through the update ring, not through a command.
  EXPECT_THAT(describe_all(rig.drain_commands()), IsEmpty());
  EXPECT_THAT(rig.update_kinds(), ElementsAre("Clear"));
}

TEST(Dispatch, PluginArms) {
  Rig rig;
  auto control = std::make_shared<FakeControl>();
  rig.probe().add_control("synth", control);

  // All four plugin messages must fail with the same error for an unknown key. They are factories
  // because an initializer list copies its elements.
  const std::vector<std::function<Message()>> unknown{
      [] { return Message{Message::PluginParams{"gone"}}; }, [] { return Message{Message::PluginState{"gone"}}; },
      [] { return Message{Message::SetPluginParam{"gone", 1, 0.5f}}; },
      [] { return Message{Message::OpenPluginWindow{"gone", "Gone"}}; }};
  for (const auto& message : unknown) {
    const Answer answer = rig.shared->handle(message());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No plugin gone in the project");
  }

  ASSERT_TRUE(rig.shared->handle({Message::PluginParams{"synth"}}));
  // Reading the outbox also empties it: the later read finds one message again, not two. That read
  // also shows that the refused PluginState request in between sent nothing.
  auto out = rig.outbox();
  ASSERT_EQ(out.size(), 1u);
  // This reference points into out, so it must not be used after out is assigned again below.
  const auto& params = std::get<protocol::ServerMessage::PluginParams>(out[0].kind);
  EXPECT_EQ(params.key, "synth");
  ASSERT_EQ(params.params.size(), 1u);
  EXPECT_EQ(params.params[0].name, "Cutoff");

  ASSERT_TRUE(rig.shared->handle({Message::SetPluginParam{"synth", 7, 0.75f}}));
  EXPECT_THAT(control->set, ElementsAre(std::pair<std::uint32_t, float>{7, 0.75f}));

  // The fake has no saved state yet, so the request fails instead of sending an empty one.
  Answer answer = rig.shared->handle({Message::PluginState{"synth"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The plugin has no state to give");
  control->saved = std::vector<std::uint8_t>{1, 2, 3};
  ASSERT_TRUE(rig.shared->handle({Message::PluginState{"synth"}}));
  out = rig.outbox();
  ASSERT_EQ(out.size(), 1u);
  // The state travels as base64: bytes 1, 2, 3 split into the six-bit values 0, 16, 8, 3, which
  // are the letters A, Q, I, D.
  EXPECT_EQ(std::get<protocol::ServerMessage::PluginState>(out[0].kind).state, "AQID");
  // Asking for a state also stores it under the plugin's key, in the same encoded form.
  EXPECT_EQ(rig.probe().plugin_states().at("synth"), "AQID");

  answer = rig.shared->handle({Message::OpenPluginWindow{"synth", "Lead"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Plugin windows open in the Harmalux app");
  std::string opened;
  // The opener gets the very control registered under the key, along with the title from the
  // message. It captures locals by reference, so it may run only while this test's scope lives.
  rig.shared->set_window_opener([&](std::shared_ptr<plugins::PluginControl> c, std::string title) {
    EXPECT_EQ(c, control);
    opened = title;
  });
  ASSERT_TRUE(rig.shared->handle({Message::OpenPluginWindow{"synth", "Lead"}}));
  EXPECT_EQ(opened, "Lead");
}

// Each kind reaches its own runner, and every page hears how the job ended: here the runners'
// first refusals, which need no site, browser or worker.
TEST(Dispatch, JobsEndForEveryPage) {
  struct Case {
    std::string kind;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"render", "the job has no render page"},
           {"stems", "the job has no render page"},
           {"mix", "the Harmalux app has no project to mix"},
       }) {
    // A fresh rig for each kind keeps the outbox and the job list down to this one job.
    Rig rig;
    jobs::JobTicket ticket;
    ticket.id = "j1";
    ticket.kind = c.kind;
    // The outcome is read straight after this call, so the refusal must have been reported by the
    // time it returns.
    rig.shared->run_job(ticket);
    auto out = rig.outbox();
    ASSERT_EQ(out.size(), 1u) << c.kind;
    const auto& job = std::get<protocol::ServerMessage::Job>(out[0].kind);
    EXPECT_EQ(job.id, "j1");
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error, c.error) << c.kind;
    // A failed job stays in the list.
    ASSERT_EQ(rig.shared->job_list().size(), 1u);
  }
}

// The request succeeds either way; only the state shown in hello tells the page that the port
// could not be had. Switching it off reports off, not unavailable.
TEST(Dispatch, VirtualMidiWithoutMidiIsUnavailableOrOff) {
  Rig rig;
  ASSERT_TRUE(rig.shared->handle({Message::SetVirtualMidi{true}}));
  auto hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_TRUE(std::holds_alternative<midi::VirtualMidiUnavailable>(hello.virtual_midi));
  ASSERT_TRUE(rig.shared->handle({Message::SetVirtualMidi{false}}));
  hello = std::get<protocol::ServerMessage::Hello>(rig.shared->hello().kind);
  EXPECT_TRUE(std::holds_alternative<midi::VirtualMidiOff>(hello.virtual_midi));
}

// The notes-only road: replacement notes on the update ring instead of a rebuild.
TEST(Dispatch, NotesOnlyChangesTravelOnTheUpdateRing) {
  Rig rig;
  project::ProjectSpec first = project_of(3);
  Answer answer = rig.shared->handle({Message::SetProject{first}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer) << "nothing stored before: a rebuild";
  // Differs from the stored project only in notes, yet needs a rebuild, since there is no player
  // that could take replacement notes.
  project::ProjectSpec before_build = first;
  before_build.lanes[1].notes.push_back({0.25, 1.0, 61, 100});
  EXPECT_TRUE(*rig.shared->handle({Message::SetProject{before_build}})) << "no player of it yet: a rebuild";
  (void)rig.shared->handle({Message::SetProject{first}});
  // The first project was sent again just before, so the player built here matches the stored
  // project, and the next change differs from it in one lane only.
  rig.shared->rebuild_project();
  ASSERT_TRUE(rig.last_player());

  project::ProjectSpec second = first;
  second.lanes[1].notes.push_back({0.5, 1.0, 60, 100});
  answer = rig.shared->handle({Message::SetProject{second}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  auto updates = rig.drain_updates();
  // One update for the one changed lane; the two untouched lanes send nothing.
  ASSERT_EQ(updates.size(), 1u);
  const auto& notes = std::get<project::ProjectUpdate::Notes>(updates[0].kind);
  EXPECT_EQ(notes.lane, 1u);
  EXPECT_EQ(notes.events.size(), 2u);
  EXPECT_EQ(rig.stored(), second);

  // The same while a rebuild waits: a rebuild is asked for and nothing is pushed.
  rig.probe().set_rebuild_requested(true);
  project::ProjectSpec third = second;
  third.lanes[0].notes.push_back({0.0, 0.5, 62, 90});
  answer = rig.shared->handle({Message::SetProject{third}});
  EXPECT_TRUE(*answer);
  EXPECT_THAT(rig.drain_updates(), IsEmpty());
  // The project is stored even though nothing was pushed, so the waiting rebuild can pick up the
  // new notes.
  EXPECT_EQ(rig.stored(), third);

  // More than notes: a rebuild.
  rig.probe().set_rebuild_requested(false);
  // The flag is cleared first, so that the rebuild asked for below can only come from the gain
  // change.
  project::ProjectSpec fourth = third;
  fourth.lanes[0].gain = 0.5f;
  EXPECT_TRUE(*rig.shared->handle({Message::SetProject{fourth}}));
  EXPECT_THAT(rig.drain_updates(), IsEmpty());
}

// The update ring takes 64 entries. With 65 changed lanes the last update finds no room, so the
// answer asks for a rebuild. The 64 already pushed stay in the ring, and the whole new project is
// stored, so the rebuild covers the lane that was left out.
TEST(Dispatch, SixtyFiveChangedLanesFillTheRingAndAskForARebuild) {
  Rig rig;
  project::ProjectSpec first = project_of(65);
  rig.store(first);
  project::ProjectSpec second = first;
  for (auto& lane : second.lanes) lane.notes.push_back({0.0, 1.0, 60, 100});
  const Answer answer = rig.shared->handle({Message::SetProject{second}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(rig.drain_updates().size(), 64u);
  EXPECT_EQ(rig.stored(), second);
}

}  // namespace
}  // namespace native_engine::state::testing
