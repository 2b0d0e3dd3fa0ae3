// The strict reader of page messages: every kind, the exact texts of its refusals, and the order in
// which problems are reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/protocol/client_reader.h"

namespace native_engine::protocol {
namespace {

using M = ClientMessage;

// The cases also carry variations a page may send: fields before the type, optional fields left
// out or null, unknown keys, sends as a list, and a line break after the object.
TEST(ClientReader, ReadsEveryKind) {
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {R"({"frames":256,"type":"setBuffer"})", "setBuffer"},
      {R"({"type":"setExclusiveOutput","on":true})", "setExclusiveOutput"},
      {R"({"type":"setOutputDevice","name":"A"})", "setOutputDevice"},
      {R"({"type":"setPreset","name":"pad"})", "setPreset"},
      {R"({"type":"setVolume","value":1})", "setVolume"},
      {R"({"type":"noteOn","pitch":200,"velocity":0})", "noteOn"},
      {R"({"type":"noteOff","pitch":60})", "noteOff"},
      {R"({"type":"allNotesOff"})", "allNotesOff"},
      {R"({"type":"setMidiThrough","enabled":false})", "setMidiThrough"},
      {R"({"type":"useGm","program":1,"bank":128})", "useGm"},
      {R"({"type":"clearProject"})", "clearProject"},
      {R"({"type":"setProject","project":{"lanes":[],"buses":[]}})", "setProject"},
      {R"({"type":"setMix","lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false,"sends":[]}],"master":1})", "setMix"},
      {R"({"type":"setLiveLane"})", "setLiveLane"},
      {R"({"type":"openInput","device":null})", "openInput"},
      {R"({"type":"closeInput"})", "closeInput"},
      {R"({"type":"claimMidi"})", "claimMidi"},
      {R"({"type":"releaseMidi"})", "releaseMidi"},
      {R"({"type":"setMonitorLane","lane":"x"})", "setMonitorLane"},
      {R"({"type":"recordStart","lane":"v"})", "recordStart"},
      {R"({"type":"recordStop"})", "recordStop"},
      {R"({"type":"fetchTake","id":"take-1"})", "fetchTake"},
      {R"({"type":"setVirtualMidi","enabled":true})", "setVirtualMidi"},
      {R"({"type":"scanPlugins"})", "scanPlugins"},
      {R"({"type":"pluginParams","key":"k"})", "pluginParams"},
      {R"({"type":"setPluginParam","key":"k","id":3,"value":0.5})", "setPluginParam"},
      {R"({"type":"pluginState","key":"k"})", "pluginState"},
      {R"({"type":"runJob","job":{"id":"j","kind":"mix","uploadUrl":"https://s.harmalux.app/u","progressUrl":"https://s.harmalux.app/p","finishUrl":"https://s.harmalux.app/f","failUrl":"https://s.harmalux.app/x"}})", "runJob"},
      {R"({"type":"openPluginWindow","key":"k","title":"T"})", "openPluginWindow"},
      {R"({"type":"play","from":0})", "play"},
      {R"({"type":"stop","extra":[1,2]})" "\n", "stop"},
  };
  // Catches a row lost from the table. It counts rows only, so a new kind needs its own row and a
  // new number here.
  ASSERT_EQ(cases.size(), 31u);
  for (const auto& [text, kind] : cases) {
    auto read = read_client_message(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    // The name is taken from the message that was read, so a text read as the wrong kind fails
    // even if its fields happened to fit.
    EXPECT_EQ(kind_name(*read), kind);
  }
  // The frames come before the type, so they must be kept until the kind is known; the unknown
  // null between them is passed over.
  auto buffer = read_client_message(R"({"frames":256,"other":null,"type":"setBuffer"})");
  // std::get throws if the message holds another kind, so this line checks the kind as well as the
  // number.
  EXPECT_EQ(std::get<M::SetBuffer>(buffer->kind).frames, 256u);
  auto note = read_client_message(R"({"type":"noteOn","pitch":200,"velocity":0})");
  // A pitch is read as any u8 and kept as given: 200 is not cut to MIDI's highest note, 127.
  EXPECT_EQ(std::get<M::NoteOn>(note->kind).pitch, 200);
  auto record = read_client_message(R"({"type":"recordStart","lane":"v"})");
  // `free` may be left out and then counts as false, while `lane` in the same message is required,
  // as the refusals below show.
  EXPECT_FALSE(std::get<M::RecordStart>(record->kind).free);
  auto live = read_client_message(R"({"type":"setLiveLane","lane":null})");
  // An explicit null reads as no lane.
  EXPECT_FALSE(std::get<M::SetLiveLane>(live->kind).lane);
  auto volume = read_client_message(R"({"type":"setVolume","value":1})");
  EXPECT_EQ(std::get<M::SetVolume>(volume->kind).value, 1.0f);
  auto job = read_client_message(R"({"type":"runJob","job":{"id":"j","kind":"mix","uploadUrl":"https://s.harmalux.app/u","progressUrl":"https://s.harmalux.app/p","finishUrl":"https://s.harmalux.app/f","failUrl":"https://s.harmalux.app/x"}})");
  // The job has a `kind` of its own, separate from the message's `type`.
  EXPECT_EQ(std::get<M::RunJob>(job->kind).job->kind, "mix");
}

TEST(ClientReader, RefusalTexts) {
  // Faults in the type are placed where they are met, faults in the other fields at the end of the
  // object. `{"type":30}` is refused at column 9, where the 30 begins, but
  // `{"type":"setBuffer","frames":256.0}` at column 35, its closing brace, although the number
  // begins at column 30. A repeated `type` is likewise placed at its second key, column 21, and a
  // repeated `frames` at the closing brace, column 42.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"type":"setBuffer","frames":256.0})", "invalid type: floating point `256.0`, expected u32 at line 1 column 35"},
      {R"({"type":"setBuffer","frames":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"type":"noteOn","pitch":256,"velocity":1})", "invalid value: integer `256`, expected u8 at line 1 column 42"},
      {R"({"type":"setLiveLane","lane":3})", "invalid type: integer `3`, expected a string at line 1 column 31"},
      {R"({"type":"recordStart"})", "missing field `lane` at line 1 column 22"},
      {R"({"type":"setExclusiveOutput","on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"type":30})", "invalid type: integer `30`, expected variant identifier at line 1 column 9"},
      {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"setBuffer","frames":1,"frames":2})", "duplicate field `frames` at line 1 column 42"},
      {R"({"type":"stop"} {"type":"stop"})", "trailing characters at line 1 column 17"},
      {"{}", "missing field `type` at line 1 column 2"},
      // The kind's fields are read once the whole object is collected: the reader stopped at its end.
      {R"({"type":"setProject","project":{}})", "missing field `lanes` at line 1 column 34"},
      // Anything but an object is refused from its first character on.
      {R"("stop")", "invalid type: string, expected internally tagged enum ClientMessage at line 1 column 1"},
      {" \n [0,0,0", "invalid type: sequence, expected internally tagged enum ClientMessage at line 2 column 2"},
      {"-1", "invalid type: number, expected internally tagged enum ClientMessage at line 1 column 1"},
      {"nul", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {R"({"type":"setBuffer")", "EOF while parsing an object at line 1 column 19"},
      // The kind's own problems come before text after the value.
      {R"({"type":"setBuffer"} x)", "missing field `frames` at line 1 column 20"},
      // A wrong tag is reported as it is met, before later faults.
      {R"({"frames":-1,"type":"nope","x":})", "unknown variant `nope`"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_client_message(text);
    // The error may be read only after a refusal, so a text wrongly accepted ends the test here.
    ASSERT_FALSE(read) << text;
    // Only the beginning is compared, which lets a row leave out the rest of a message, as the one
    // for `nope` does.
    EXPECT_THAT(read.error(), ::testing::StartsWith(expected)) << text;
  }
}

// A project written "type" first, as pages do, is read straight from its text: it must read as the
// same message written any other way, and refuse with the same texts.
TEST(ClientReader, AProjectReadsTheSameWhereverItsTypeStands) {
  // The project mixes forms on purpose, with one note as an object and one as an array, so that
  // both ways of reading meet each of them.
  const std::string project =
      R"({"lanes":[{"id":"a","gain":0.5,"pan":0,"mute":false,"solo":false,"instrument":{"kind":"synth","preset":"pad"},)"
      R"("notes":[{"on":0,"off":0.25,"pitch":60,"velocity":90},[1.5,2,62,1]],"sends":{"b":0.5},)"
      R"("inserts":[{"id":"e","type":"gain","enabled":true,"params":{"gain":0.5}}]}],"buses":[{"id":"b","returnLevel":1}]})";
  // With the type first, the kind is known when the project begins. The unknown key between them
  // must not disturb that, nor the line break at the end.
  const auto first = read_client_message(R"({"type":"setProject","other":[1,{"x":2}],"project":)" + project + "}\n");
  // Here the project comes before its type, so it has to be held until the kind is known.
  const auto last = read_client_message(R"({"project":)" + project + R"(,"other":[1,{"x":2}],"type":"setProject"})");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(std::get<M::SetProject>(first->kind).project, std::get<M::SetProject>(last->kind).project);
  // Equality alone would also hold if both readings had lost the notes; the count rules that out.
  EXPECT_EQ(std::get<M::SetProject>(first->kind).project.lanes.at(0).notes.size(), 2u);

  // These rows fix the order of faults when the project is read straight from the text. In the
  // last one the lane's id has the wrong type and its other fields are missing, yet the message is
  // about the brace at column 57, where a value should stand: a syntax fault later in the object
  // goes before the project's own faults. A second `type` is refused even after a complete
  // project, at column 50.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"type":"setProject"})", "missing field `project` at line 1 column 21"},
      {R"({"type":"setProject","project":{"lanes":[]},"type":"stop"})", "duplicate field `type` at line 1 column 50"},
      {R"({"type":"setProject","project":{"lanes":[]},"project":{"lanes":[]}})", "duplicate field `project`"},
      {R"({"type":"setProject","project":{"lanes":[]}} x)", "trailing characters at line 1 column 46"},
      {R"({"type":"setProject","project":{"lanes":[{"id":1}]},"x":})", "expected value at line 1 column 57"},
  };
  // The expected texts are beginnings here too: the row for the repeated `project` gives no
  // position.
  for (const auto& [text, expected] : refused) {
    auto read = read_client_message(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error(), ::testing::StartsWith(expected)) << text;
  }
}

}  // namespace
}  // namespace native_engine::protocol
