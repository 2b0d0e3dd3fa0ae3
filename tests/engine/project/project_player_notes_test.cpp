// Notes as a listener hears them (onset, pitch, chasing on a seek), their order, how lane
// instruments receive them, and notes updates in place.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/project/project_changes.h"
#include "engine/project/project_player.h"
#include "general_midi_bank.h"
#include "tests/engine/project/project_player_listen.h"
#include "tests/engine/synth/synth_signal.h"

namespace {

using namespace project_listen;
using native_engine::project::Instrument;
using native_engine::project::NoteEvent;
using native_engine::project::NoteEvents;
using native_engine::project::ProjectPlayer;

TEST(ProjectPlayerNotes, NotesSoundAtTheirTimeAndPitch) {
  native_engine::media::MediaLibrary media;
  const auto project = read_fixture("notes.json");
  const Stereo out = render(project, media, {0, 1.6, 0});
  // The note at 0.3 s (frame 14400) starts within the 128-frame step holding it, not at the start
  // of the 4096-frame block (frame 12288) that an offline render works in.
  const std::size_t onset = first_sound(out.left);
  // Frame 14336 is 112 * 128, the start of the step that contains frame 14400.
  EXPECT_GE(onset, 14336u);
  EXPECT_LT(onset, 14400u + 128u);
  // A tolerance of five cents is about 1.3 Hz at 440 Hz. The stretch begins 50 ms after the onset
  // and ends while the note is still held.
  EXPECT_NEAR(synth_signal::cents(synth_signal::pitch_hz(stretch(out.left, 0.35, 0.55), RATE), 440.0), 0.0, 5.0);
  EXPECT_NEAR(synth_signal::cents(synth_signal::pitch_hz(stretch(out.left, 1.05, 1.35), RATE), 659.255), 0.0, 5.0);
  EXPECT_LT(synth_signal::rms(stretch(out.left, 0.9, 0.99)), 1e-3);  // released
}

TEST(ProjectPlayerNotes, StartingInsideANoteSoundsItAgain) {
  native_engine::media::MediaLibrary media;
  // The range opens at 0.45 s, inside the note that began at 0.3 s, so its onset is not in the
  // range and the player has to start the note itself. Times in the result count from the range's
  // start: 0.02 there is 0.47 s in the project.
  const Stereo out = render(read_fixture("notes.json"), media, {0.45, 0.6, 0});
  // 256 frames are about 5 ms, which leaves room for the lane's fade-in but not for waiting until
  // a later note.
  EXPECT_LT(first_sound(out.left), 256u);
  EXPECT_NEAR(synth_signal::cents(synth_signal::pitch_hz(stretch(out.left, 0.02, 0.12), RATE), 440.0), 0.0, 5.0);
}

TEST(ProjectPlayerNotes, GeneralMidiLanesPlayOnTheirChannelWithTheirProgram) {
  native_engine::media::MediaLibrary media;
  const auto font = harmalux::testing::general_midi_bank();
  struct Case {
    std::string instrument;
    int channel;
    int program;
  };
  // A program above 127 is held at 127. Bank 128 selects channel 9, counted from zero, the
  // percussion channel of General MIDI, while bank 7 stays on channel 0. The kind may be written
  // as a name or as its number.
  const std::vector<Case> cases = {
      {R"({"kind": "gm", "program": 200, "bank": 128})", 9, 127},
      {R"({"kind": "gm", "program": 5, "bank": 0})", 0, 5},
      {R"({"kind": 1, "program": 40, "bank": 7})", 0, 40},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.instrument);
    const auto spec = read_project(R"({"lanes": [{"id": "gm", "gain": 1, "pan": 0, "mute": false, "solo": false,
        "instrument": )" + test.instrument + R"(, "notes": [{"on": 0.2, "off": 0.4, "pitch": 38, "velocity": 100}]}]})");
    // This player is built to inspect the instrument's settings; the sound is measured below on a
    // separate render of the same project.
    auto player = ProjectPlayer::build(spec, media, font, RATE, {});
    // get_if gives null when the lane holds another kind of instrument, so the assertion has to
    // come before the pointer is used.
    auto* gm = std::get_if<native_engine::synth::GmPlayer>(&player.lanes[0].instrument.kind);
    ASSERT_NE(gm, nullptr);
    EXPECT_EQ(gm->channel, static_cast<std::uint32_t>(test.channel));
    EXPECT_EQ(gm->synthesizer->channels()[static_cast<std::size_t>(test.channel)].patch_number(), test.program);
    // Heard from the note's start, and dying away once it has ended.
    const Stereo out = render(spec, media, {0, 0.8, 0}, font);
    const std::size_t onset = first_sound(out.left);
    EXPECT_GE(onset, frame_at(0.2) - 128);
    EXPECT_LT(onset, frame_at(0.2) + 128);
    const double held = synth_signal::rms(stretch(out.left, 0.2, 0.4));
    // The window opens 0.3 s after the note's end at 0.4 s. A note that was not released would
    // keep its level and fail the factor of four.
    const double after = synth_signal::rms(stretch(out.left, 0.7, 0.8));
    EXPECT_GT(held, 1e-3);
    EXPECT_LT(after, held / 4);
  }
  const auto spec = read_project(R"({"lanes": [{"id": "gm", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "instrument": {"kind": "gm", "program": 0, "bank": 0}}]})");
  // With no sound font a General MIDI lane still builds, but with no instrument in it.
  EXPECT_TRUE(ProjectPlayer::build(spec, media, {}, RATE, {}).lanes[0].instrument.is_none());
}

// Records what a plugin instrument receives; plugin hosting itself lives elsewhere.
class RecordingPlugin : public native_engine::plugins::NativePlugin {
 public:
  // One call to note, in the order received. A velocity of 0 is a release, so a test can compare
  // starts and releases in a single list.
  struct Note {
    std::uint8_t key;
    std::uint8_t velocity;
    bool operator==(const Note&) const = default;
  };
  std::vector<Note> notes;
  // Counts calls to all_notes_off apart from notes, so a general silencing is not confused with
  // single releases.
  int silenced = 0;

  const native_engine::plugins::PluginInfo& info() const override { return info_; }
  void process(std::span<float> left, std::span<float>) override { left[0] += 1.0f; }
  void note(std::uint8_t key, std::uint8_t velocity) override { notes.push_back({key, velocity}); }
  void all_notes_off() override { ++silenced; }
  std::shared_ptr<native_engine::plugins::PluginControl> control() override { return nullptr; }

 private:
  native_engine::plugins::PluginInfo info_;
};

// The player owns the plugin through its lane's instrument; the pointer is a view for the test. It
// is valid while the player lives and the instrument is not replaced.
struct PluginLane {
  ProjectPlayer player;
  RecordingPlugin* plugin;
};

PluginLane plugin_lane(const std::string& notes) {
  native_engine::media::MediaLibrary media;
  auto player = ProjectPlayer::build(
      read_project(R"({"lanes": [{"id": "p", "gain": 1, "pan": 0, "mute": false, "solo": false, "notes": [)" + notes + "]}]}"),
      media, {}, RATE, {});
  auto plugin = std::make_unique<RecordingPlugin>();
  RecordingPlugin* raw = plugin.get();
  // The project names no instrument, so the plugin is put in after building. This has to happen
  // before start, or the notes chased there would not reach it.
  player.lanes[0].instrument.kind = Instrument::Plugin(std::move(plugin));
  return {std::move(player), raw};
}

// Renders one block from position and drops the audio, since these tests look at the notes
// received. It does not call start, so a caller sets the position first.
void play_block(ProjectPlayer& player, double position, std::size_t frames = 2400) {
  std::vector<float> out(2 * frames);
  player.render(out, 2, RATE, true, position, 1, {});
}

using Note = RecordingPlugin::Note;

TEST(ProjectPlayerNotes, EventsReachTheInstrumentInTimeOrderAtBlockStarts) {
  // Blocks of 2400 frames are 0.05 s long.
  struct Case {
    std::string name;
    std::string notes;
    double position;
    std::vector<Note> heard;
  };
  // In the first case the note with velocity 0 arrives at 0.0 as 1, because 0 would read as a
  // release. At 0.02 both releases of pitch 60 come first, then the starts by rising velocity, 30
  // before 90, and pitch 62 ends at 0.04. A block takes events from its start up to but not
  // including its end: one at 0.05 belongs to the block from 0.05, not to the block from 0.0.
  const std::vector<Case> cases = {
      {"off before on at one instant, quiet before loud",
       R"({"on": 0.02, "off": 0.02, "pitch": 60, "velocity": 90}, {"on": 0.02, "off": 0.04, "pitch": 62, "velocity": 30},
          {"on": 0.0, "off": 0.02, "pitch": 60, "velocity": 0})",
       0.0, {{60, 1}, {60, 0}, {60, 0}, {62, 30}, {60, 90}, {62, 0}}},
      {"an event at the block end waits for the next block", R"({"on": 0.05, "off": 0.2, "pitch": 64, "velocity": 50})", 0.0, {}},
      {"the next block takes it", R"({"on": 0.05, "off": 0.2, "pitch": 64, "velocity": 50})", 0.05, {{64, 50}}},
      {"an off before its on", R"({"on": 0.03, "off": 0.01, "pitch": 65, "velocity": 70})", 0.0, {{65, 0}, {65, 70}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto lane = plugin_lane(test.notes);
    lane.player.start(test.position);
    // start may itself send notes that are held at the position; clearing leaves just what the
    // block delivers.
    lane.plugin->notes.clear();
    play_block(lane.player, test.position);
    EXPECT_EQ(lane.plugin->notes, test.heard);
  }
}

TEST(ProjectPlayerNotes, StartChasesHeldNotesWithTheirOwnVelocity) {
  // Starting at 1.0, pitch 60 is held from 0.5 to 3 and has to sound again, while pitch 62 ended
  // at 0.4 and must not.
  auto lane = plugin_lane(R"({"on": 0.5, "off": 3, "pitch": 60, "velocity": 77}, {"on": 0.2, "off": 0.4, "pitch": 62, "velocity": 90},
                             {"on": 1.0, "off": 2, "pitch": 64, "velocity": 55})");
  lane.player.start(1.0);
  EXPECT_EQ(lane.plugin->silenced, 1);
  EXPECT_EQ(lane.plugin->notes, (std::vector<Note>{{60, 77}}));  // 64 at exactly 1.0 is still to come
  play_block(lane.player, 1.0);
  // Pitch 60 appears once: the block from 1.0 to 1.05 adds the note due at 1.0 and does not repeat
  // the chased one.
  EXPECT_EQ(lane.plugin->notes, (std::vector<Note>{{60, 77}, {64, 55}}));
}

TEST(ProjectPlayerNotes, ReplacingNotesReleasesOnlyWhatNoLongerExists) {
  struct Case {
    std::string name;
    std::vector<NoteEvent> replacement;
    std::vector<Note> heard_at_once;
    std::vector<Note> heard_next;  // in the block from 5.0 s
  };
  // Each event is a time, a pitch and a velocity. At 5.0 s both old notes are held since 4.0. A
  // note counts as kept when the new list has its start at the same time and pitch, so dropping
  // pitch 62 releases it at once. Pitch 67, new at 4.5, is already past and stays silent, while
  // pitch 69 at exactly 5.0 is left for the next block.
  const std::vector<Case> cases = {
      {"a note kept sounds on untouched, a removed one stops",
       {{4.0, 60, 80}, {6.0, 60, 0}}, {{62, 0}}, {}},
      {"an empty list silences every held note", {}, {{60, 0}, {62, 0}}, {}},
      {"a note new at the position is not started, one exactly at it plays",
       {{4.0, 60, 80}, {4.0, 62, 80}, {4.5, 67, 80}, {5.0, 69, 40}}, {}, {{69, 40}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto lane = plugin_lane(R"({"on": 4, "off": 6, "pitch": 60, "velocity": 80}, {"on": 4, "off": 6, "pitch": 62, "velocity": 80})");
    lane.player.start(5.0);
    // Starting at 5.0 chases both held notes; they are cleared so that heard_at_once holds just
    // what the replacement sends.
    lane.plugin->notes.clear();
    NoteEvents replacement = test.replacement;
    const NoteEvents old = lane.player.replace_notes(0, std::move(replacement), 5.0);
    // The replaced list is handed back to the caller: two notes, each with a start and a release,
    // make four events.
    EXPECT_EQ(old.size(), 4u);
    EXPECT_EQ(lane.plugin->notes, test.heard_at_once);
    lane.plugin->notes.clear();
    play_block(lane.player, 5.0);
    EXPECT_EQ(lane.plugin->notes, test.heard_next);
  }
}

TEST(ProjectPlayerNotes, NotesForALaneThePlayerLacksComeBackToBeFreedElsewhere) {
  auto lane = plugin_lane("");
  NoteEvents events = {{1.0, 60, 100}, {2.0, 60, 0}};
  // Taken before the move. Moving a vector keeps its buffer, so finding the same address
  // afterwards shows that the events were neither copied nor freed by the player, which has no
  // lane 1.
  const NoteEvent* storage = events.data();
  const NoteEvents back = lane.player.replace_notes(1, std::move(events), 0.0);
  EXPECT_EQ(back.data(), storage);
  EXPECT_EQ(back.size(), 2u);
}

TEST(ProjectPlayerNotes, NoteEventsAreOrderedForDispatch) {
  const std::vector<native_engine::project::NoteSpec> notes = {
      {1.0, 2.0, 60, 0}, {-0.0, 1.0, 61, 90}, {0.0, 1.0, 62, 40}, {1.0, 1.5, 63, 20}};
  const NoteEvents events = native_engine::project::note_events(notes);
  std::vector<std::tuple<double, int, int>> seen;
  for (const NoteEvent& e : events) seen.emplace_back(e.time, e.pitch, e.velocity);
  // Order is by time, then releases before starts, then rising velocity. Time -0.0 sorts ahead of
  // 0.0, which is why pitch 61 at velocity 90 precedes pitch 62 at 40. The start with velocity 0
  // at 1.0 becomes 1, so it is not taken for a release.
  const std::vector<std::tuple<double, int, int>> expected = {
      {-0.0, 61, 90}, {0.0, 62, 40}, {1.0, 61, 0}, {1.0, 62, 0}, {1.0, 60, 1}, {1.0, 63, 20}, {1.5, 63, 0}, {2.0, 60, 0}};
  EXPECT_EQ(seen, expected);
  // The comparison above cannot see the sign, because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(events[0].time));
}

TEST(ProjectUpdates, NotesOnlyChangesNamesTheLanesOrAsksForARebuild) {
  const std::string base = R"({"lanes": [
      {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false, "notes": [{"on": 0, "off": 1, "pitch": 60, "velocity": 90}]},
      {"id": "b", "gain": 0, "pan": 0, "mute": false, "solo": false, "sends": {"fx": 0.5}},
      {"id": "c", "gain": 1, "pan": 0, "mute": false, "solo": false,
       "notes": [{"on": 0, "off": 1, "pitch": 60, "velocity": 90}, {"on": 1, "off": 2, "pitch": 62, "velocity": 90}]}],
      "buses": [{"id": "fx", "returnLevel": 1}], "masterInserts": [{"id": "l", "type": "limiter", "enabled": true}]})";
  // Changes the first match in a fresh copy of base, so each case differs from it in one place. A
  // pattern that is not found is reported, and replace then throws out_of_range.
  const auto edit = [&base](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string project;
    // An empty list means nothing differs, indices name the lanes whose notes alone changed, and
    // nullopt asks for a rebuild. The first and the last are distinct results, and the comparison
    // below keeps them apart.
    std::optional<std::vector<std::size_t>> changes;
  };
  // Lane numbers count from zero, so lane "c" is 2. Swapping two notes counts as a change although
  // the set of notes is the same, while a gain of -0.0 in place of 0 does not.
  const std::vector<Case> cases = {
      {"the same project", base, std::vector<std::size_t>{}},
      {"one more note in lane 2", edit(R"("pitch": 62, "velocity": 90})", R"("pitch": 62, "velocity": 90}, {"on": 3, "off": 4, "pitch": 64, "velocity": 1})"),
       std::vector<std::size_t>{2}},
      {"a moved note", edit(R"({"on": 0, "off": 1, "pitch": 60, "velocity": 90}]},)", R"({"on": 0.5, "off": 1, "pitch": 60, "velocity": 90}]},)"),
       std::vector<std::size_t>{0}},
      {"reordered notes", edit(R"([{"on": 0, "off": 1, "pitch": 60, "velocity": 90}, {"on": 1, "off": 2, "pitch": 62, "velocity": 90}])",
                                R"([{"on": 1, "off": 2, "pitch": 62, "velocity": 90}, {"on": 0, "off": 1, "pitch": 60, "velocity": 90}])"),
       std::vector<std::size_t>{2}},
      {"minus zero equals zero", edit(R"("id": "b", "gain": 0)", R"("id": "b", "gain": -0.0)"), std::vector<std::size_t>{}},
      {"a lane's gain", edit(R"("id": "b", "gain": 0)", R"("id": "b", "gain": 0.5)"), std::nullopt},
      {"a lane's send", edit(R"({"fx": 0.5})", R"({"fx": 0.25})"), std::nullopt},
      {"a lane's instrument", edit(R"("id": "b",)", R"("id": "b", "instrument": {"kind": "synth", "preset": "pad"},)"), std::nullopt},
      {"a lane's automation", edit(R"("id": "b",)", R"("id": "b", "automation": [{"target": "pan", "min": 0, "max": 1, "points": []}],)"),
       std::nullopt},
      {"one more lane", edit(R"("lanes": [)", R"("lanes": [{"id": "z", "gain": 1, "pan": 0, "mute": false, "solo": false},)"),
       std::nullopt},
      {"a bus's return level", edit(R"("returnLevel": 1)", R"("returnLevel": 0.9)"), std::nullopt},
      {"the master chain", edit(R"("enabled": true}])", R"("enabled": false}])"), std::nullopt},
  };
  const auto old_spec = read_project(base);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(native_engine::project::notes_only_changes(old_spec, read_project(test.project)), test.changes);
  }
}

}  // namespace
