/*
 * Checks how JSON text becomes a ProjectSpec: which texts are refused and with what message, and
 * what the accepted ones hold. The tests hand their text to read_project, which reads it twice,
 * once through a parsed document and once straight from a cursor, and expects both ways to agree.
 * The message and the project that a test then looks at come from the document way; the direct way
 * only answers yes or no and gives a project to compare. Most texts are built by lane_with, so the
 * columns in the expected messages depend on the length of its fixed beginning.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/project/project_spec.h"

namespace native_engine::project {
namespace {

// Two steps can fail here, parsing the text and fitting the value to ProjectSpec, and both errors
// go through describe together with the text, which yields messages ending in a line and column. A
// syntax fault therefore hides a wrong field, since the second step is not reached.
std::expected<ProjectSpec, std::string> read_document(std::string_view text) {
  const auto value = harmalux::json::parse(text);
  if (!value) return std::unexpected(describe(text, value.error()));
  auto project = harmalux::json::read_as<ProjectSpec>(*value);
  if (!project) return std::unexpected(describe(text, project.error()));
  // The project is moved out of the local result, so its lanes are not copied.
  return std::move(*project);
}

// Every case is also read straight from its text, which must take exactly what the document
// reader takes and give the same project.
std::expected<ProjectSpec, std::string> read_project(std::string_view text) {
  auto from_document = read_document(text);
  harmalux::json::Cursor in(text);
  ProjectSpec direct;
  // The end is asked for only after a successful read. Without at_end, a valid project followed by
  // stray text would pass here while the document reader refuses it.
  const bool read = stream_into(in, direct) && in.at_end();
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(read, from_document.has_value()) << text;
  // Both must have succeeded before the projects are compared: from_document holds no project
  // after a refusal, and direct may be half filled.
  if (read && from_document) {
    EXPECT_EQ(direct, *from_document) << text;
  }
  return from_document;
}

// A project with one lane whose remaining keys are `extra`.
std::string lane_with(std::string_view extra) {
  // Doubled braces are fmt's spelling of a single one, so the only placeholder is the pair before
  // the lane closes. `extra` must bring its own leading comma or be empty. The fixed text before
  // it has 62 characters, so `extra` starts at column 63: in `,"clips":[true]` the `true` stands
  // at column 73. Changing the fixed part shifts the columns expected below.
  return fmt::format(R"({{"lanes":[{{"id":"a","gain":1,"pan":0,"mute":false,"solo":false{}}}]}})", extra);
}

// The column shows where the reader stood when it gave up. In these cases a missing field is
// reported at the closing brace, a repeated one at the closing quote of its second key, and a
// wrong type at the value's first character. A number out of range is reported at its last digit:
// 300 fills columns 100 to 102 and is refused at 102, while 6.5 in the same place is a wrong type
// at 100.
TEST(ProjectSpec, RefusesWithTheFirstBrokenRulesText) {
  struct Case {
    // The text is owned, since lane_with returns a temporary that a view would outlive.
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `lanes` at line 1 column 2"},
      {R"({"lanes":[{"id":"a","gain":1,"pan":0,"mute":false}]})", "missing field `solo` at line 1 column 50"},
      {R"({"lanes":[],"lanes":[]})", "duplicate field `lanes` at line 1 column 19"},
      {R"({"lanes":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"("lanes")", "invalid type: string \"lanes\", expected struct ProjectSpec at line 1 column 1"},
      {R"({"lanes":[3]})", "invalid type: integer `3`, expected struct LaneSpec at line 1 column 11"},
      {lane_with(R"(,"clips":[true])"), "invalid type: boolean `true`, expected struct ClipSpec at line 1 column 73"},
      {lane_with(R"(,"notes":[null])"), "invalid type: null, expected struct NoteSpec at line 1 column 73"},
      {lane_with(R"(,"automation":[{"target":"pan","min":0,"max":1,"points":[1]}])"),
       "invalid type: integer `1`, expected struct PointSpec at line 1 column 120"},
      {lane_with(R"(,"automation":[1])"), "invalid type: integer `1`, expected struct AutomationSpec at line 1 column 78"},
      {R"({"lanes":[],"buses":["b"]})", "invalid type: string \"b\", expected struct BusSpec at line 1 column 22"},
      {lane_with(R"(,"notes":null)"), "invalid type: null, expected a sequence at line 1 column 72"},
      {lane_with(R"(,"mute":1)"), "duplicate field `mute` at line 1 column 69"},
      {R"({"lanes":[{"id":"a","gain":1,"pan":0,"mute":0,"solo":false}]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 45"},
      // Array forms: too short names the record with its field count; too long counts what was given.
      {"[]", "invalid length 0, expected struct ProjectSpec with 3 elements at line 1 column 2"},
      {R"({"lanes":[["a",1,0,false]]})", "invalid length 4, expected struct LaneSpec with 11 elements at line 1 column 25"},
      {lane_with(R"(,"clips":[["k",0,0,1]])"),
       "invalid length 4, expected struct ClipSpec with 5 elements at line 1 column 83"},
      {lane_with(R"(,"notes":[[0,1,60]])"), "invalid length 3, expected struct NoteSpec with 4 elements at line 1 column 80"},
      {lane_with(R"(,"notes":[[0,1,60,100,5]])"), "invalid length 5, expected 4 elements in sequence at line 1 column 86"},
      {lane_with(R"(,"automation":[["pan",null,null,null,0,1,[[]]]])"),
       "invalid length 0, expected struct PointSpec with 3 elements at line 1 column 106"},
      {lane_with(R"(,"automation":[["volume",null,null,null]])"),
       "invalid length 4, expected struct AutomationSpec with 7 elements at line 1 column 102"},
      {R"({"lanes":[],"buses":[["b"]]})", "invalid length 1, expected struct BusSpec with 3 elements at line 1 column 26"},
      // Instruments.
      {lane_with(R"(,"instrument":{"preset":"keys"})"), "missing field `kind` at line 1 column 93"},
      {lane_with(R"(,"instrument":{"kind":"organ"})"),
       "unknown variant `organ`, expected one of `synth`, `gm`, `native` at line 1 column 91"},
      {lane_with(R"(,"instrument":{"kind":5})"), "invalid value: integer `5`, expected variant index 0 <= i < 3 at line 1 column 85"},
      {lane_with(R"(,"instrument":{"kind":true})"), "invalid type: boolean `true`, expected variant identifier at line 1 column 85"},
      {lane_with(R"(,"instrument":{"kind":"gm","kind":"gm"})"), "duplicate field `kind` at line 1 column 95"},
      {lane_with(R"(,"instrument":"synth")"),
       "invalid type: string \"synth\", expected internally tagged enum InstrumentSpec at line 1 column 77"},
      {lane_with(R"(,"instrument":{"kind":"synth"})"), "missing field `preset` at line 1 column 92"},
      {lane_with(R"(,"instrument":{"kind":"gm","program":300,"bank":0})"),
       "invalid value: integer `300`, expected u8 at line 1 column 102"},
      {lane_with(R"(,"instrument":{"kind":"gm","program":6.5,"bank":0})"),
       "invalid type: floating point `6.5`, expected u8 at line 1 column 100"},
      {lane_with(R"(,"instrument":["synth"])"),
       "invalid length 0, expected struct variant InstrumentSpec::Synth with 1 element at line 1 column 85"},
      {lane_with(R"(,"instrument":["gm",1])"),
       "invalid length 1, expected struct variant InstrumentSpec::Gm with 2 elements at line 1 column 84"},
      {lane_with(R"(,"instrument":["native"])"),
       "invalid length 0, expected struct variant InstrumentSpec::Native with 2 elements at line 1 column 86"},
      // Sends.
      {lane_with(R"(,"sends":null)"), "data did not match any variant of untagged enum MapOrList at line 1 column 75"},
      {lane_with(R"(,"sends":{"b":"x"})"), "data did not match any variant of untagged enum MapOrList at line 1 column 80"},
      // Syntax faults keep their own texts.
      {"{\"lanes\":[\n]\n,}", "trailing comma at line 3 column 2"},
  };
  for (const auto& c : cases) {
    const auto project = read_project(c.text);
    EXPECT_FALSE(project) << c.text;
    // Asking for the error of a successful read is undefined, so a text wrongly accepted is
    // reported above and the loop goes on to the next case.
    if (!project) {
      EXPECT_EQ(project.error(), c.expected) << c.text;
    }
  }
}

TEST(ProjectSpec, ReadsDefaultsArrayFormsAndTheInstrumentKinds) {
  // Three things must leave no trace in the lane: an unknown key, a null instrument, and sends
  // given as a list instead of a map.
  const auto bare = read_project(lane_with(R"(,"extra":{"any":[1]},"instrument":null,"sends":[1,2])"));
  ASSERT_TRUE(bare) << bare.error();
  // The members not named keep their defaults, so the comparison also proves that nothing else was
  // set.
  const LaneSpec expected_lane{.id = "a", .gain = 1, .pan = 0, .mute = false, .solo = false};
  EXPECT_EQ(bare->lanes, std::vector<LaneSpec>{expected_lane});
  EXPECT_TRUE(bare->buses.empty() && bare->master_inserts.empty());
  EXPECT_EQ(read_project(lane_with(""))->lanes[0], expected_lane);

  // The top-level keys stand out of order, and the first lane is an array of all 11 elements,
  // whose places alone decide the field: the fourth, `true`, is mute. Objects and arrays are mixed
  // inside it as well.
  const auto full = read_project(R"({"masterInserts":[],"buses":[{"id":"b","returnLevel":0.5}],"lanes":[
      ["a", 0.5, -1, true, false, [{"key":"k","start":1,"offset":0.5,"length":2,"gain":1}],
       {"pluginId":"p","kind":2}, [[0,1,60,0]], [], {"b":1,"b":0.25,"x":2},
       [{"target":"send","busId":"b","min":1,"max":0,"points":[[0,1],{"time":1,"value":0,"curve":"step"}]}]],
      {"id":"g","gain":1,"pan":0,"mute":false,"solo":true,"instrument":{"kind":"gm","program":200,"bank":128}},
      {"id":"s","gain":1,"pan":0,"mute":false,"solo":true,"instrument":["synth","pad"]}]})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->lanes.size(), 3u);
  const auto& lane = full->lanes[0];
  EXPECT_EQ(lane.clips, (std::vector<ClipSpec>{{"k", 1, 0.5, 2, 1}}));
  // A kind may be given as an index from 0 in the order synth, gm, native, so 2 is native.
  EXPECT_EQ(lane.instrument, (InstrumentSpec{InstrumentSpec::Native{"p", std::nullopt}}));
  EXPECT_EQ(lane.notes, (std::vector<NoteSpec>{{0, 1, 60, 0}}));
  // A send named twice keeps its last value, 0.25 over 1, unlike a repeated field of a record,
  // which is refused.
  EXPECT_EQ(lane.sends, (wire::NumberMap{{"b", 0.25f}, {"x", 2.0f}}));
  // The point `[0,1]` has two of its three elements: the curve may be left out at the end of an
  // array too.
  EXPECT_EQ(lane.automation[0].points, (std::vector<PointSpec>{{0, 1, ""}, {1, 0, "step"}}));
  EXPECT_EQ(lane.automation[0].bus_id, "b");
  EXPECT_EQ(full->lanes[1].instrument, (InstrumentSpec{InstrumentSpec::Gm{200, 128}}));
  EXPECT_EQ(full->lanes[2].instrument, (InstrumentSpec{InstrumentSpec::Synth{"pad"}}));
  EXPECT_EQ(full->buses, (std::vector<BusSpec>{{"b", 0.5f, {}}}));
  // The lanes key is required, but an empty list is enough and gives the default project.
  EXPECT_EQ(*read_project(R"({"lanes":[]})"), ProjectSpec{});
}

// Keys are mostly written in the table's order and spelled plainly; any other order or spelling
// reads the same.
TEST(ProjectSpec, KeysReadTheSameInAnyOrderAndSpelling) {
  const auto project = read_project(lane_with(R"(,"notes":[
      {"o\u006e":1,"off":2,"pitch":60,"velocity":100},
      {"velocity":4,"pitch":3,"off":2,"on":0.5},
      {"on" : 1 , "onset":7, "off":2,"pitch":3,"velocity":4},
      {"on":1,"off":2,"pitch":3,"velocity":4,"extra":[1,{"on":2}]},
      {"off":2,"on":1,"pitch":3,"velocity":4}])"));
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->lanes[0].notes,
            (std::vector<NoteSpec>{{1, 2, 60, 100}, {0.5, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}}));

  struct Case {
    std::string notes;
    std::string expected;
  };
  const std::vector<Case> refused = {
      {R"({"on":1,"off":2,"pitch":3,"velocity":4,"on":5})", "duplicate field `on` at line 1 column 115"},
      {R"({"on":1,"off":2,"pitch":3,"o\u006e":5})", "duplicate field `on` at line 1 column 107"},
      {R"({"on":1,"off":2,"pitch":3})", "missing field `velocity` at line 1 column 98"},
      {R"({"on":1,"off":2,"velocity":3})", "missing field `pitch` at line 1 column 101"},
  };
  for (const auto& c : refused) {
    // Only the list of notes is closed here; lane_with closes the lane and the project.
    const auto read = read_project(lane_with(R"(,"notes":[)" + c.notes + "]"));
    ASSERT_FALSE(read) << c.notes;
    EXPECT_EQ(read.error(), c.expected) << c.notes;
  }
}

// Levels that reach the audio as given count as zero; values that are clamped when played (a pan,
// an automation point within its bounds) keep their infinity, so the clamp picks the right end.
TEST(ProjectSpec, NumbersBeyondTheFloatRange) {
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so narrowing it
  // cannot give a finite value of that size.
  const auto project = read_project(R"({"lanes":[{"id":"a","gain":1e39,"pan":-1e39,"mute":false,"solo":false,
      "sends":{"b":1e39},"clips":[{"key":"k","start":0,"offset":0,"length":1,"gain":-1e39}],
      "automation":[{"target":"volume","min":-1e39,"max":1e39,"points":[{"time":0,"value":1e39}]}]}],
      "buses":[{"id":"b","returnLevel":1e39}]})");
  ASSERT_TRUE(project) << project.error();
  const auto& lane = project->lanes[0];
  EXPECT_EQ(lane.gain, 0.0f);
  EXPECT_EQ(lane.pan, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(lane.sends.at("b"), 0.0f);
  EXPECT_EQ(lane.clips[0].gain, 0.0f);
  // The bounds of an automation become 0, while the point's value between them stays infinite.
  EXPECT_EQ(lane.automation[0].min, 0.0f);
  EXPECT_EQ(lane.automation[0].max, 0.0f);
  EXPECT_EQ(lane.automation[0].points[0].value, std::numeric_limits<float>::infinity());
  EXPECT_EQ(project->buses[0].return_level, 0.0f);
}

}  // namespace
}  // namespace native_engine::project
